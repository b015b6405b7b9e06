#include "support/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvara {

namespace fs = std::filesystem;

Result<void> write_file_atomically(const fs::path& path, std::string_view contents, FileAccess access) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
    // Built piece by piece: g++ 12 at -O3 warns falsely on "." + name + suffix.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temp = (path.parent_path() / name).string();
    // mkstemp makes the file 0600 with O_EXCL: a shared file is opened up afterwards.
    const int fd = mkstemp(temp.data());
    if (fd < 0) return unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
    bool ok = access == FileAccess::Private || fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    const int err = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        const int rename_err = errno;
        ::unlink(temp.c_str());
        return unexpected("cannot write " + path.string() + ": " + std::strerror(ok ? rename_err : err));
    }
    return {};
}

}  // namespace kelvara
