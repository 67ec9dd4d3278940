/*
 * Reads, writes and replaces files and finds or creates directories, on top of POSIX calls. The
 * openers for regular files share OpenRegular, which checks the opened descriptor, and then hand
 * that descriptor to a stdio or iostream object that closes it. Failures come back as empty
 * results or false, and the regular-file functions can also store a reason.
 */
#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <system_error>
#include <utility>

#include "os/file_descriptor.h"

namespace os {
namespace {

// write may take only part of the contents, so the view shrinks by what was taken: after 4 of 10
// bytes, the last 6 are tried next. An interrupted call is repeated with the view unchanged.
bool WriteAll(int descriptor, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = write(descriptor, contents.data(), contents.size());
    if (written < 0 && errno != EINTR) return false;
    if (written > 0) contents.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Opens without blocking, for a FIFO would otherwise wait for its other end before fstat could
// tell, then judges the file opened. Blocking again when it is kept.
FileDescriptor OpenRegular(const std::filesystem::path& path, int flags, uint64_t max_bytes,
                           FileRefusal* refusal) {
  const auto refuse = [refusal](FileRefusal why) {
    if (refusal != nullptr) *refusal = why;
    return FileDescriptor();
  };
  constexpr mode_t kNewFileMode = 0666;  // Less the umask, as for any new file.
  // O_NOCTTY keeps a terminal named by the path from becoming the process's controlling terminal.
  // The mode counts only when the flags include O_CREAT.
  FileDescriptor file(open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kNewFileMode));
  struct stat info {};
  if (!file.valid() || fstat(file.get(), &info) != 0) return refuse(FileRefusal::kUnreadable);
  if (!S_ISREG(info.st_mode)) return refuse(FileRefusal::kNotRegular);
  // A file of exactly max_bytes passes.
  if (static_cast<uint64_t>(info.st_size) > max_bytes) return refuse(FileRefusal::kTooLarge);
  // The present flags are read first so that only O_NONBLOCK is cleared and the others stay.
  const int status = fcntl(file.get(), F_GETFL);
  if (status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return refuse(FileRefusal::kUnreadable);
  }
  if (refusal != nullptr) *refusal = FileRefusal::kNone;
  return file;
}

// A stream that owns its buffer, which owns the descriptor.
class BufferedFile final : public std::iostream {
 public:
  // The base is initialised before the member, so it takes the raw pointer while `buffer` still
  // owns it. On destruction buffer_ goes first, which is allowed because the stream's own
  // destructor does not touch its buffer.
  explicit BufferedFile(std::unique_ptr<std::streambuf> buffer)
      : std::iostream(buffer.get()), buffer_(std::move(buffer)) {}

 private:
  std::unique_ptr<std::streambuf> buffer_;
};

// A variable that is unset, empty or relative is ignored: XDG_CACHE_HOME=cache still gives HOME
// followed by "/.cache/".
std::string UserDirectory(const char* variable, const char* default_below_home) {
  const char* const path = std::getenv(variable);
  return path != nullptr && *path == '/' ? WithTrailingSlash(path)
                                         : HomeDirectory() + default_below_home;
}

}  // namespace

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string contents;
  char block[16384];
  // Zero means the end of the file and stops the loop. An error gives -1, which enters the body,
  // where an interrupted read is retried and other errors discard what was read.
  while (const ssize_t count = read(file.get(), block, sizeof block)) {
    if (count < 0 && errno != EINTR) return std::nullopt;
    if (count > 0) contents.append(block, static_cast<size_t>(count));
  }
  return contents;
}

UniqueFile OpenRegularFile(const std::filesystem::path& path, uint64_t max_bytes,
                           FileRefusal* refusal) {
  FileDescriptor file = OpenRegular(path, O_RDONLY, max_bytes, refusal);
  if (!file.valid()) return nullptr;
  UniqueFile stream(fdopen(file.get(), "rb"));
  if (!stream) {
    if (refusal != nullptr) *refusal = FileRefusal::kUnreadable;
    return nullptr;
  }
  // fdopen does not duplicate the descriptor, so from here the stream alone must close it. Until
  // this point a failure leaves it with `file`, which closes it on return.
  file.Release();
  return stream;
}

std::unique_ptr<std::iostream> OpenRegularStream(const std::filesystem::path& path, StreamMode mode,
                                                 FileRefusal* refusal) {
  const bool write = mode == StreamMode::kReplace;
  FileDescriptor file =
      OpenRegular(path, write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, UINT64_MAX, refusal);
  if (!file.valid()) return nullptr;
  const std::ios::openmode open_mode = std::ios::binary | (write ? std::ios::out : std::ios::in);
  // The buffer closes the descriptor.
  auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(file.get(), open_mode);
  file.Release();
  if (!buffer->is_open()) {
    if (refusal != nullptr) *refusal = FileRefusal::kUnreadable;
    return nullptr;
  }
  return std::make_unique<BufferedFile>(std::move(buffer));
}

std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, uint64_t max_bytes,
                                           FileRefusal* refusal) {
  const UniqueFile file = OpenRegularFile(path, max_bytes, refusal);
  if (!file) return std::nullopt;
  std::string contents;
  char block[16384];
  // A file that grows while it is read is held to the limit too.
  while (const size_t count = std::fread(block, 1, sizeof block, file.get())) {
    // contents never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 20000, a
    // first block of 16384 leaves room for 3616, and a second block of 5000 is refused.
    if (count > max_bytes - contents.size()) {
      if (refusal != nullptr) *refusal = FileRefusal::kTooLarge;
      return std::nullopt;
    }
    contents.append(block, count);
  }
  // fread returns 0 at the end of the file and on an error alike; only ferror tells a complete
  // read from a broken one.
  if (std::ferror(file.get())) {
    if (refusal != nullptr) *refusal = FileRefusal::kUnreadable;
    return std::nullopt;
  }
  return contents;
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view contents) {
  std::error_code ignored;  // Creating the file fails in turn.
  std::filesystem::create_directories(path.parent_path(), ignored);

  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one file system. mkostemp writes the final name into this string and creates the file
  // with mode 0600.
  std::string temporary = path.string() + ".XXXXXX";
  const FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return false;
  // The rename comes only after all the contents are written, so a failed write never reaches the
  // target.
  if (WriteAll(file.get(), contents) && std::rename(temporary.c_str(), path.c_str()) == 0) {
    return true;
  }
  unlink(temporary.c_str());
  return false;
}

std::string HomeDirectory() {
  const char* const home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string CachesDirectory() { return UserDirectory("XDG_CACHE_HOME", "/.cache/"); }

std::string DataDirectory() { return UserDirectory("XDG_DATA_HOME", "/.local/share/"); }

// access follows symbolic links, so a link whose target is gone counts as missing.
bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool IsWritable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

// Makes one directory per slash, then the whole path: "/a/b" creates "/a" and then "/a/b". The
// search starts at index 1, so a leading slash does not produce an empty name. Results of mkdir
// are ignored, because it also fails for directories that exist already; the stat at the end
// decides.
bool MakeDirectories(const std::string& path, mode_t mode) {
  for (size_t end = 0; end != path.npos;) {
    end = path.find('/', end + 1);
    mkdir(path.substr(0, end).c_str(), mode);
  }
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// An empty path becomes "/", the root directory.
std::string WithTrailingSlash(std::string path) {
  if (!path.ends_with('/')) path += '/';
  return path;
}

}  // namespace os
