#pragma once
// A D-Bus session with an unlocked gnome-keyring of its own, so that tests
// running side by side never share the entries (such as the title key) of one
// keyring.
#include <filesystem>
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
    bool start(const std::filesystem::path& home, const std::filesystem::path& runtime, const std::filesystem::path& dir);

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
    ChildProcess process_;
    int keep_alive_ = -1;
    std::string address_;
};

// The default keyring of the session bus at `bus_address`, locked or unlocked
// as a desktop does it, without a prompt (scripts/lib/keyring-control): the
// unlock takes the keyring's password. True when the service did it.
bool lock_keyring(const std::string& bus_address);
bool unlock_keyring(const std::string& bus_address, const std::string& password);

}  // namespace kelvara::testing
