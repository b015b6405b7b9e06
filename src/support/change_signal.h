#pragma once
// A "something changed" signal: whoever shows the changed thing subscribes, and
// whoever changes it reports the change without knowing who listens. Reporting
// runs every subscriber on the reporting thread, in the order they subscribed,
// outside the signal's own lock (so a subscriber may take any lock the reporter
// does not hold). A failure of one subscriber does not keep the others from
// running; the first failure is the result.
#include <functional>
#include <mutex>
#include <vector>

#include "support/result.h"

namespace kelvara {

class ChangeSignal {
public:
    using Subscriber = std::function<Result<void>()>;

    void subscribe(Subscriber subscriber);
    // Success when nobody subscribed.
    Result<void> report() const;

private:
    mutable std::mutex mutex_;
    std::vector<Subscriber> subscribers_;
};

}  // namespace kelvara
