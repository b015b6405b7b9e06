#pragma once
// A D-Bus session with an unlocked gnome-keyring of its own, so that tests
// running side by side never share the entries (such as the title key) of one
// keyring.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/child_process.h"
#include "testing/no_copy.h"

namespace kelvara::testing {

class KeyringSession : NoCopy {
public:
    static bool tools_present();

    KeyringSession() = default;
    ~KeyringSession();

    // A session whose keyring is kept under `home`; its own files go to `dir`.
    // It lives until the object goes: the session's child waits on a pipe that
    // only this process holds, so the session also ends should the test die.
    // With `keyring_now` false the bus has no Secret Service, and none that it
    // could start by itself, until start_keyring (a desktop whose keyring
    // starts after the program).
    bool start(const std::filesystem::path& home, const std::filesystem::path& runtime, const std::filesystem::path& dir,
               bool keyring_now = true);

    // Starts the keyring on the session's bus, unlocked, as at the start.
    bool start_keyring() const;

    // The process id of the keyring that owns the Secret Service's name, on
    // this session's bus or on the bus at `bus_address`.
    std::optional<pid_t> keyring_pid() const { return pid_on(address_); }
    static std::optional<pid_t> pid_on(const std::string& bus_address);

    // The session bus's address ("" before start).
    const std::string& address() const { return address_; }

    // The keyring's secret filed under {service, account}, through secret-tool
    // ("" when there is none).
    std::string lookup(const std::string& service, const std::string& account) const;

    // Locks the keyring, or unlocks it with its password, as a desktop does
    // (no prompt): true when the service did it.
    bool lock() const;
    bool unlock() const;

private:
    Environment session_env(const std::filesystem::path& address_file) const;

    std::filesystem::path home_, runtime_;
    ChildProcess process_;
    int keep_alive_ = -1;
    std::string address_;
};

// Writes, in `dir`, the rules of a session bus (listening in `dir`) without
// its folders of services to start on demand: a call to the Secret Service
// finds nobody until one is started by hand. Answers the file's path.
std::filesystem::path write_bus_config_without_services(const std::filesystem::path& dir);

// A keyring that holds its name on the bus but does not answer (a hung
// daemon), made by stopping its process with SIGSTOP; it goes on (SIGCONT)
// at resume() or when this goes, so that its session can end.
class StoppedProcess : NoCopy {
public:
    explicit StoppedProcess(pid_t pid);
    ~StoppedProcess() { resume(); }
    bool stopped() const { return stopped_; }
    void resume();

private:
    pid_t pid_;
    bool stopped_ = false;
};

// A keyring whose every disk write is held for `delay` (its fsync, as on a
// busy disk), by strace's fault injection on the process `pid`: the keyring
// takes each change at once and answers it only once its file is written.
// Undone (strace detaches) when this goes. Needs strace (scripts/setup).
class SlowKeyringDisk : NoCopy {
public:
    // strace's messages and the calls it held are added to `log`.
    SlowKeyringDisk(pid_t pid, std::chrono::milliseconds delay, const std::filesystem::path& log);
    ~SlowKeyringDisk() { strace_.terminate(); }
    // Whether the hold was in place on every thread of the process when this
    // was made; threads it starts later are held from their start.
    bool holding() const { return attached_; }
    // The disk syncs of the process held so far, counted as each begins. None
    // once a change has gone out: the keyring wrote past the hold, and the
    // test learned nothing of a slow disk.
    std::size_t held() const;

private:
    ChildProcess strace_;
    std::filesystem::path log_;
    std::uintmax_t log_from_ = 0;  // where this hold's part of `log` begins
    bool attached_ = false;
};

// The default keyring of the session bus at `bus_address`, locked or unlocked
// as a desktop does it, without a prompt (scripts/lib/keyring-control): the
// unlock takes the keyring's password. True when the service did it.
bool lock_keyring(const std::string& bus_address);
bool unlock_keyring(const std::string& bus_address, const std::string& password);

}  // namespace kelvara::testing
