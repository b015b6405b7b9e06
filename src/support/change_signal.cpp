#include "support/change_signal.h"

namespace kelvara {

void ChangeSignal::subscribe(Subscriber subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
}

Result<void> ChangeSignal::report() const {
    std::vector<Subscriber> subscribers;
    {
        std::lock_guard lock(mutex_);
        subscribers = subscribers_;
    }
    Result<void> first;
    for (const Subscriber& subscriber : subscribers) {
        auto result = subscriber();
        if (!result && first) first = std::move(result);
    }
    return first;
}

}  // namespace kelvara
