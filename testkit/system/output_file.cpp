#include "testkit/system/output_file.hpp"

#include <string>
#include <system_error>

#include "testkit/system/internal/file_size_limit.hpp"
#include "testkit/system/internal/new_file.hpp"
#include "testkit/system/internal/output_destination.hpp"
#include "testkit/system/internal/temporary_name.hpp"
#include "testkit/system/internal/write_all.hpp"
#include "testkit/system/path_text.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// The attempts at a new name: another process has to guess 64 random bits to
// take one first.
constexpr int kMostNames = 8;

// The bytes that a sink gathers before it writes them: few system calls, and
// a bounded amount of memory whatever the size of the output.
constexpr std::size_t kBuffered = std::size_t{64} << 10;

// Gathers the bytes and hands them to `flush_` in pieces of kBuffered.
class BufferedSink : public OutputSink {
 public:
  void write(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > kBuffered) flush();
    if (bytes.size() >= kBuffered) {
      put(bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  void flush() {
    put(buffer_);
    buffer_.clear();
  }

 protected:
  BufferedSink() { buffer_.reserve(kBuffered); }

 private:
  virtual void put(std::string_view bytes) = 0;

  std::string buffer_;
};

class NewFileSink final : public BufferedSink {
 public:
  NewFileSink(detail::NewFile& file, const fs::path& named) : file_(file), named_(named) {}

 private:
  void put(std::string_view bytes) override { file_.append(bytes, named_); }

  detail::NewFile& file_;
  const fs::path& named_;
};

class HandleSink final : public BufferedSink {
 public:
  HandleSink(const detail::OutputHandle& file, const fs::path& named)
      : file_(file), named_(named) {}

 private:
  void put(std::string_view bytes) override { detail::write_all(file_.get(), bytes, named_); }

  const detail::OutputHandle& file_;
  const fs::path& named_;
};

// Makes `file` beside the destination; false when writing in place may do
// where it could not be made.
bool make_beside(detail::NewFile& file, const fs::path& destination) {
  for (int attempt = 1;; ++attempt) {
    switch (file.create(detail::temporary_name_beside(destination))) {
      case detail::Creation::made:
        return true;
      case detail::Creation::refused:
        return false;
      case detail::Creation::name_taken:
        if (attempt < kMostNames) continue;
        break;
      case detail::Creation::failed:
        break;
    }
    file.throw_creation_error("cannot create a file beside " + path_text(destination));
  }
}

void make_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::system_error(error, "cannot create the folder " + path_text(folder));
}

// Writes a regular file, or one not there yet, whole; false when it is to be
// written in place.
bool replace_whole(const detail::OutputDestination& destination, const fs::path& path,
                   const std::function<void(OutputSink&)>& produce) {
  if (destination.kind == detail::OutputKind::absent) make_folders(detail::folder_of(path));
  detail::NewFile file;
  if (!make_beside(file, destination.path)) return false;
  NewFileSink sink(file, path);
  produce(sink);
  sink.flush();
  file.complete(destination, path);
  return file.replace(destination, path);
}

void write_in_place(detail::OutputDestination& destination, const fs::path& path,
                    const std::function<void(OutputSink&)>& produce) {
  detail::OutputHandle file = detail::open_in_place(destination, path);
  HandleSink sink(file, path);
  produce(sink);
  sink.flush();
  detail::close_written(file, path);
}

// The file that the system made where a link led nowhere goes again unless
// the output took its place.
class MadeFileGuard {
 public:
  explicit MadeFileGuard(const detail::OutputDestination& destination)
      : destination_(destination) {}
  MadeFileGuard(const MadeFileGuard&) = delete;
  MadeFileGuard& operator=(const MadeFileGuard&) = delete;
  ~MadeFileGuard() {
    if (!kept_) detail::remove_made(destination_);
  }
  void keep() noexcept { kept_ = true; }

 private:
  const detail::OutputDestination& destination_;
  bool kept_ = false;
};

}  // namespace

void write_output_file(const fs::path& path, const std::function<void(OutputSink&)>& produce) {
  [[maybe_unused]] const detail::FileSizeLimitAsError file_size_errors;
  detail::OutputDestination destination = detail::output_destination(path);
  MadeFileGuard made(destination);
  if (destination.kind != detail::OutputKind::other && replace_whole(destination, path, produce)) {
    made.keep();
    return;
  }
  write_in_place(destination, path, produce);
  made.keep();
}

void write_output_file(const fs::path& path, std::string_view bytes) {
  write_output_file(path, [bytes](OutputSink& sink) { sink.write(bytes); });
}

}  // namespace testkit
