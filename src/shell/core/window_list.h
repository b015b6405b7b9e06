#pragma once
// A back end's open windows by label, and its window "main", which stays
// known once closed. Any thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvara {

template <class W>
class WindowList {
public:
    void open_main(std::shared_ptr<W> window) {
        std::lock_guard lock(mutex_);
        main_ = window;
        open_[window->label()] = std::move(window);
    }
    // Null when no open window has the label.
    std::shared_ptr<W> find(std::string_view label) const {
        std::lock_guard lock(mutex_);
        auto it = open_.find(label);
        return it == open_.end() ? nullptr : it->second;
    }
    // Null before the window "main" was opened.
    std::shared_ptr<W> main() const {
        std::lock_guard lock(mutex_);
        return main_;
    }
    // True when no window is left open.
    bool close(std::string_view label) {
        std::lock_guard lock(mutex_);
        if (auto it = open_.find(label); it != open_.end()) open_.erase(it);
        return open_.empty();
    }
    void close_all() {
        std::lock_guard lock(mutex_);
        open_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<W>, std::less<>> open_;
    std::shared_ptr<W> main_;
};

}  // namespace kelvara
