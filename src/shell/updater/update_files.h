#pragma once
// The files of an update on their way to replacing the program: the download
// is written to a temporary file in the program's own folder (so that putting
// it in place is one atomic rename on the same file system), readable and
// writable by the user only and never executable until it has been verified
// and is put in place. A temporary file is removed whenever it is not put in
// place: on every failure and when its owner goes away.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "support/result.h"

namespace kelvara {

// The refusal when the program's folder cannot be written: a copy that the
// system's package manager placed (under /usr) is updated by it.
inline constexpr std::string_view kUpdateByPackageManager =
    "this copy of Kelvara Time is installed by the system's package manager; update it there";

class UpdateFile {
public:
    // A new empty file in the folder of `target` (mode 0600).
    static Result<std::unique_ptr<UpdateFile>> create_beside(const std::filesystem::path& target);

    ~UpdateFile();  // removes the file unless it was put in place
    UpdateFile(const UpdateFile&) = delete;
    UpdateFile& operator=(const UpdateFile&) = delete;

    Result<void> append(std::span<const std::uint8_t> data);
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    // Calls `use` with the whole content, mapped read-only.
    template <class F>
    auto with_content(F&& use) -> Result<void> {
        auto mapped = map();
        if (!mapped) return forward_error(mapped);
        auto result = use(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(*mapped), size_));
        unmap(*mapped);
        return result;
    }

    // Makes the file the program: flushed to disk, given the target's
    // permission bits, renamed over the target, and the folder flushed. On a
    // failure the target is as before.
    Result<void> install_over(const std::filesystem::path& target);

private:
    UpdateFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    Result<const void*> map() const;
    void unmap(const void* address) const;

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool installed_ = false;
};

}  // namespace kelvara
