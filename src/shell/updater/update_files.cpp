/*
 * Carries a download from an empty temporary file to the place of the running program.
 * `create_beside` opens the file, `append` fills it, `map` and `unmap` lend its content for
 * checking, and `install_over` renames it. One descriptor serves all these steps, and `installed_`
 * tells the destructor whether the temporary name still has to be removed.
 */
#include "shell/updater/update_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log.h"

namespace kelvara {

namespace {

std::string os_error(int err) { return std::strerror(err); }

// A read-only file system counts too, since the user can no more write there than in a folder
// owned by another account.
bool is_permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

Result<std::unique_ptr<UpdateFile>> UpdateFile::create_beside(const std::filesystem::path& target) {
    // Hidden, and named after the program so that a leftover is recognisable.
    std::string name = ".";
    name += target.filename().string();
    name += ".update-XXXXXX";
    // `mkostemp` replaces the six X characters in this string, so afterwards it holds the real
    // name; for /opt/app/tool the pattern is /opt/app/.tool.update-XXXXXX.
    std::string temp = (target.parent_path() / name).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because later calls may change `errno`.
        const int err = errno;
        if (is_permission_error(err)) return unexpected(std::string(kUpdateByPackageManager));
        return unexpected("the update cannot be written beside the program: " + os_error(err));
    }
    return std::unique_ptr<UpdateFile>(new UpdateFile(std::move(temp), fd));
}

UpdateFile::~UpdateFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!installed_) ::unlink(path_.c_str());
}

Result<void> UpdateFile::append(std::span<const std::uint8_t> data) {
    // One write may take only part of the data, so the loop goes on with the rest; `size_` counts
    // the bytes actually written, even when a later write fails.
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return unexpected("the update cannot be written beside the program: " + os_error(n < 0 ? errno : EIO));
        data = data.subspan(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<const void*> UpdateFile::map() const {
    // `mmap` refuses a length of zero, so an empty file is given as null, which `unmap` skips.
    if (size_ == 0) return static_cast<const void*>(nullptr);
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (address == MAP_FAILED) return unexpected("the downloaded update cannot be read: " + os_error(errno));
    return static_cast<const void*>(address);
}

void UpdateFile::unmap(const void* address) const {
    if (address) ::munmap(const_cast<void*>(address), static_cast<std::size_t>(size_));
}

Result<void> UpdateFile::install_over(const std::filesystem::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) return unexpected("the program's own file cannot be found: " + os_error(errno));
    // The permission bits only: a set-user-id bit is not handed on to a new file.
    if (::fchmod(fd_, old.st_mode & 0777) != 0) return unexpected("the update cannot be made the program: " + os_error(errno));
    // Content and mode must be on disk before the rename; otherwise a crash could leave the
    // program's name on an incomplete file.
    if (::fsync(fd_) != 0) return unexpected("the update cannot be written beside the program: " + os_error(errno));
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (is_permission_error(err)) return unexpected(std::string(kUpdateByPackageManager));
        return unexpected("the update cannot be put in place of the program: " + os_error(err));
    }
    // From here the temporary name is no longer this object's, and the destructor must not unlink
    // it.
    installed_ = true;
    // The rename reaches the disk with the folder's own entry.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only logged, because the new program is already in place and an error would tell the caller
    // that the target is unchanged.
    if (dir < 0 || ::fsync(dir) != 0)
        log_record(LogLevel::Warn, "desktop_lib", "the program's folder was not flushed after an update: " + os_error(errno));
    if (dir >= 0) ::close(dir);
    return {};
}

}  // namespace kelvara
