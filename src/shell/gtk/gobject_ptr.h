#pragma once
// One owned GObject reference: released with g_object_unref when the holder
// goes. Used only on the main thread for GTK and WebKit objects.
#include <glib-object.h>

#include <utility>

namespace kelvara {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over one reference the caller owns.
    explicit GObjectPtr(T* object) : object_(object) {}
    // Adds a reference of its own.
    static GObjectPtr ref(T* object) {
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    void reset(T* object = nullptr) {
        if (object_) g_object_unref(object_);
        object_ = object;
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace kelvara
