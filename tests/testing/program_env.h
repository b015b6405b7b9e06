#pragma once
// The environment the real program runs in as a child process: every folder
// it uses lies under one private home, the headless shell, no display and no
// session bus unless the test gives one. Copies of the program started from
// the same environment meet as first and second copy.
#include <string>

#include "testing/keyring_session.h"
#include "testing/private_home.h"

namespace kelvara::testing {

class ProgramEnv : public PrivateHome {
public:
    ProgramEnv();

    // Starts a keyring session of its own and points the program at it; with
    // `keyring_now` false the keyring starts only at keyring().start_keyring().
    bool use_keyring(bool keyring_now = true);

    // The credential store's value of `key` for the program ("" when none).
    std::string stored_secret(const std::string& key) const;

    // The keyring session of use_keyring.
    const KeyringSession& keyring() const { return keyring_; }

private:
    KeyringSession keyring_;
};

}  // namespace kelvara::testing
