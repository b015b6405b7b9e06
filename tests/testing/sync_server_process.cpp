/*
 * Runs the node test server for as long as the object lives and sends it control calls over HTTP.
 * The constructor returns only after the server has written its address to a file in the temporary
 * folder; the control calls build on that address. The server's standard input is a pipe held open
 * here, and closing it is the first step of stopping.
 */
#include "testing/sync_server_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "testing/wait.h"

namespace kelvara::testing {

SyncServerProcess::SyncServerProcess(const std::string& script_path, int port) {
    const std::string port_file = dir_.file("url");
    int pipe_fds[2];
    // Close-on-exec keeps the write end out of started programs: a copy held there would keep the
    // pipe open after stop() closes this one.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stdin_fd_ = pipe_fds[1];
    Launch launch;
    launch.env = inherited_environment();
    launch.err.clear();  // the server's complaints reach the test's output
    launch.fds.emplace_back(pipe_fds[0], 0);
    const bool started = node_.start(
        {"node", script_path, "--port", std::to_string(port), "--port-file", port_file, "--exit-with-stdin"}, launch);
    close(pipe_fds[0]);
    if (!started) {
        // A constructor that throws gets no destructor call, so the pipe's write end must be
        // closed here.
        stop();
        throw std::runtime_error("could not start node");
    }
    // The wait also ends when node exits, so a true result alone does not mean the server is up;
    // the address must be there too. The file may exist before its line is written, hence the
    // check for an empty one.
    const bool up = wait_until(
        [&] {
            std::ifstream in(port_file);
            return (in && std::getline(in, url_) && !url_.empty()) || !node_.running();
        },
        std::chrono::seconds(20));
    if (up && !url_.empty()) return;
    stop();
    throw std::runtime_error("the test sync server did not start");
}

SyncServerProcess::~SyncServerProcess() { stop(); }

void SyncServerProcess::stop() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        // Makes a second stop(), such as the destructor's after an explicit one, skip a descriptor
        // number that may by then belong to something else.
        stdin_fd_ = -1;
    }
    node_.terminate();
}

nlohmann::json SyncServerProcess::control(std::string_view method, std::string_view path,
                                          const nlohmann::json& body) {
    const HttpReply reply =
        http_call(method, url_ + "/__control" + std::string(path), body.is_null() ? nullptr : &body);
    if (reply.status != 200) {
        throw std::runtime_error("control call " + std::string(path) + " answered " + std::to_string(reply.status) +
                                 ": " + reply.body);
    }
    return reply.json();
}

std::string SyncServerProcess::seed_user(const nlohmann::json& user) {
    const nlohmann::json answer = control("POST", "/seed", {{"users", nlohmann::json::array({user})}});
    return answer.at("users").at(0).at("token").get<std::string>();
}

nlohmann::json SyncServerProcess::requests() { return control("GET", "/requests").at("requests"); }

void SyncServerProcess::clear_requests() { control("DELETE", "/requests"); }

void SyncServerProcess::fault(const nlohmann::json& fault) { control("POST", "/faults", fault); }

}  // namespace kelvara::testing
