/*
 * Runs a node script as a child process and talks to it over HTTP with libcurl. The constructor
 * makes a temporary directory, spawns the child with a pipe as its stdin, and polls a file in that
 * directory until a URL appears in it. The control methods all pass through control(), which puts
 * its path after that URL and sends the request with http_call(). stop() releases the pipe, the
 * child and the directory, for the destructor and for a constructor that fails after the spawn
 * attempt.
 */
#include "sync_server_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvara::test {

// With exceptions off, text that does not parse gives the library's discarded value, which
// is_discarded() tells apart.
nlohmann::json HttpReply::json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

// A failed transfer does not throw: status stays 0, and body may still hold what arrived before
// the failure.
HttpReply http_call(std::string_view method, const std::string& url, const nlohmann::json* body,
                    const std::string& bearer) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    HttpReply reply;
    // libcurl wants a terminated string, which a string_view does not promise.
    std::string method_text(method);
    std::string payload;
    curl_slist* headers = nullptr;
    if (body) {
        payload = body->dump();
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // libcurl keeps this pointer without copying the text, so payload is declared outside the
        // block to live until the transfer is done.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    std::string auth;
    if (!bearer.empty()) {
        auth = "Authorization: Bearer " + bearer;
        headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method_text.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    }
    curl_slist_free_all(headers);
    return reply;
}

SyncServerProcess::SyncServerProcess(const std::string& script_path) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvara-sync-server-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    const std::string port_file = dir_ + "/url";

    int pipe_fds[2];
    // Close-on-exec keeps the child from inheriting the pipe's write end; holding it, the child
    // would never see its own stdin end. The copy that dup2 makes on stdin does not carry the
    // flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    std::string node = "node";
    std::string port_flag = "--port", port_value = "0", file_flag = "--port-file", stdin_flag = "--exit-with-stdin";
    std::string script = script_path;
    std::string file_value = port_file;
    // The spawn call takes non-const char pointers, so the arguments sit in local strings that
    // outlive it; the null ends the list.
    std::array<char*, 8> argv{node.data(),       script.data(),     port_flag.data(), port_value.data(),
                              file_flag.data(),  file_value.data(), stdin_flag.data(), nullptr};
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[0]);
    stdin_fd_ = pipe_fds[1];
    if (rc != 0) {
        // After a failed spawn the pid has no defined value; -1 keeps stop() from signalling some
        // other process. stop() is called by hand because a constructor that throws gets no
        // destructor call.
        pid_ = -1;
        stop();
        throw std::runtime_error("could not start node");
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(port_file);
        if (in && std::getline(in, url_) && !url_.empty()) return;
        int status = 0;
        // The child has ended and is now reaped, so its pid may be reused and must not be
        // signalled by stop().
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("the test sync server did not start");
}

SyncServerProcess::~SyncServerProcess() { stop(); }

// Each resource is marked as released once it is gone, so a repeated call does nothing. The
// directory goes last, when the child can no longer write into it.
void SyncServerProcess::stop() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

nlohmann::json SyncServerProcess::control(std::string_view method, std::string_view path,
                                          const nlohmann::json& body) {
    const HttpReply reply =
        http_call(method, url_ + "/__control" + std::string(path), body.is_null() ? nullptr : &body);
    // A call that got no reply has status 0 and so throws here too.
    if (reply.status != 200) {
        throw std::runtime_error("control call " + std::string(path) + " answered " + std::to_string(reply.status) +
                                 ": " + reply.body);
    }
    return reply.json();
}

std::string SyncServerProcess::seed_user(const nlohmann::json& user) {
    // Spelling out json::array makes this a list of one user; bare braces could be read as the
    // user itself.
    const nlohmann::json answer = control("POST", "/seed", {{"users", nlohmann::json::array({user})}});
    return answer.at("users").at(0).at("token").get<std::string>();
}

nlohmann::json SyncServerProcess::requests() { return control("GET", "/requests").at("requests"); }

void SyncServerProcess::clear_requests() { control("DELETE", "/requests"); }

void SyncServerProcess::fault(const nlohmann::json& fault) { control("POST", "/faults", fault); }

}  // namespace kelvara::test
