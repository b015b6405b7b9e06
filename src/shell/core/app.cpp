#include "shell/core/app.h"

#include <mutex>

namespace kelvara {

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
    if (!value) return false;
    std::unique_lock lock(mutex_);
    return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::get(std::type_index type) const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
}

}  // namespace kelvara
