// Temporary directories on Windows: where they are made, and a deletion that
// gets past read-only entries and never follows a link out of the tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "tests/support/temp_dir_fixture.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Adds nothing to the shared fixture except a suite name of its own; `base()`, used below as the
// expected parent of new directories, is inherited.
class TempDirWindowsTest : public test_support::OwnTempDirTest {};

// Asks about the entry itself: for a junction or symbolic link the attributes are the link's own,
// so a link whose target is gone still counts as existing.
bool entry_exists(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST_F(TempDirWindowsTest, CreatesFreshEmptyDirectoryInTheUsersTemporaryDirectory) {
  const TempDir dir = TempDir::create();
  EXPECT_EQ(dir.path().parent_path(), base());
  EXPECT_TRUE(dir.path().is_absolute());
  const std::string name = path_text(dir.path().filename());
  EXPECT_EQ(name.size(), 10U) << name;
  EXPECT_TRUE(name.starts_with(".tmp")) << name;
  // The search starts at index 4, just past ".tmp", so with the size check above exactly six
  // characters remain and each must be a letter or digit.
  EXPECT_EQ(name.find_first_not_of(kAlphanumerics, 4), std::string::npos) << name;
  EXPECT_TRUE(fs::is_directory(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Created while `dir` is still alive, so the two directories exist side by side and must have
  // different names.
  const TempDir second = TempDir::create();
  EXPECT_NE(second.path(), dir.path());
}

// Windows refuses to delete a read-only file, or a read-only directory, until
// the attribute is gone; tools make their caches read-only.
TEST_F(TempDirWindowsTest, ReleaseDeletesReadOnlyFilesAndDirectories) {
  // Declared outside the inner block so that the path can still be checked after the destructor of
  // `dir` has run at the closing brace.
  fs::path path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    const fs::path cache = path / "cache" / "module";
    fs::create_directories(cache);
    write_file(cache / "locked.txt", "read-only");
    write_file(path / "top.txt", "read-only");
    ASSERT_NE(::SetFileAttributesW((cache / "locked.txt").c_str(), FILE_ATTRIBUTE_READONLY), 0);
    ASSERT_NE(::SetFileAttributesW((path / "top.txt").c_str(), FILE_ATTRIBUTE_READONLY), 0);
    ASSERT_NE(::SetFileAttributesW(cache.c_str(), FILE_ATTRIBUTE_READONLY), 0);
    ASSERT_NE(::SetFileAttributesW((path / "cache").c_str(), FILE_ATTRIBUTE_READONLY), 0);
  }
  EXPECT_FALSE(entry_exists(path));
}

// Deeper than MAX_PATH (260 characters), which plain Win32 paths cannot reach.
TEST_F(TempDirWindowsTest, ReleaseDeletesTreesDeeperThanMaxPath) {
  fs::path path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    // The `\\?\` prefix lifts the MAX_PATH limit but also turns off path normalisation, so the
    // path must be absolute and use backslashes.
    std::wstring deep = LR"(\\?\)" + path.native();
    // CreateDirectoryW makes one level at a time. Each adds a backslash and 30 equal letters, 'a'
    // to 't', so 20 levels add 620 characters and the size check below holds whatever the length
    // of the base path.
    for (int level = 0; level < 20; ++level) {
      deep += L"\\" + std::wstring(30, static_cast<wchar_t>(L'a' + level));
      ASSERT_NE(::CreateDirectoryW(deep.c_str(), nullptr), 0) << "level " << level;
    }
    // Opened without sharing, so the file can't be deleted while this handle is open. Being
    // declared after `dir`, the handle is destroyed first, before the tree is released.
    const UniqueHandle file(::CreateFileW((deep + L"\\leaf.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.is_open());
    ASSERT_GT(deep.size(), 600U);
  }
  EXPECT_FALSE(entry_exists(path));
}

// The reparse data of a junction (a mount point) to `target`.
struct MountPoint {
  // The field order and sizes are the layout Windows expects: an 8-byte header (tag, data length,
  // reserved), four WORDs, then the names. Offsets and lengths count bytes, with offsets taken
  // from the start of `names`.
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  WORD data_length = 0;
  WORD reserved = 0;
  WORD substitute_offset = 0;
  WORD substitute_length = 0;
  WORD print_offset = 0;
  WORD print_length = 0;
  wchar_t names[1024] = {};
};

// Makes an empty directory, then turns it into a junction by attaching reparse data. `names` must
// hold the target twice, a four-character prefix and two terminators, so `target` may have at most
// 509 characters.
bool make_junction(const fs::path& junction, const fs::path& target) {
  if (::CreateDirectoryW(junction.c_str(), nullptr) == 0) return false;
  // Backup semantics are required to open a directory at all; the reparse flag opens the entry
  // itself instead of what it might lead to.
  const UniqueHandle directory(
      ::CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!directory.is_open()) return false;
  const std::wstring substitute = LR"(\??\)" + target.native();
  const std::wstring& print = target.native();
  MountPoint data;
  const auto bytes = [](const std::wstring& name) {
    return static_cast<WORD>(name.size() * sizeof(wchar_t));
  };
  data.substitute_length = bytes(substitute);
  // Lengths leave out the terminator but offsets must step over it. For the target `C:\t`, the
  // substitute name takes 16 bytes, the print name starts at 18 and takes 8, and `data_length`
  // becomes 8 + 18 + 8 + 2 = 36.
  data.print_offset = static_cast<WORD>(data.substitute_length + sizeof(wchar_t));
  data.print_length = bytes(print);
  std::memcpy(data.names, substitute.c_str(), data.substitute_length + sizeof(wchar_t));
  std::memcpy(reinterpret_cast<char*>(data.names) + data.print_offset, print.c_str(),
              data.print_length + sizeof(wchar_t));
  data.data_length =
      static_cast<WORD>(4 * sizeof(WORD) + data.print_offset + data.print_length + sizeof(wchar_t));
  DWORD returned = 0;
  // `data_length` doesn't count the 8-byte header, so the buffer size passed adds it.
  return ::DeviceIoControl(directory.get(), FSCTL_SET_REPARSE_POINT, &data, data.data_length + 8,
                           nullptr, 0, &returned, nullptr) != 0;
}

// A file symbolic link and a directory symbolic link need privilege or
// developer mode; a junction needs none.
bool make_symbolic_link(const fs::path& link, const fs::path& target, DWORD flags) {
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
         entry_exists(link);
}

TEST_F(TempDirWindowsTest, ReleaseNeverFollowsJunctionsOrSymbolicLinks) {
  const fs::path outside = base() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "keep me");
  // Read-only, so that a deletion clearing attributes through a link would leave a trace here even
  // if the file survived.
  ASSERT_NE(::SetFileAttributesW((outside / "keep.txt").c_str(), FILE_ATTRIBUTE_READONLY), 0);
  fs::path path;
  // Counts the links that could be made. One is enough for the test to mean something; with none
  // it is reported as skipped at the end.
  int links = 0;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    links += make_junction(path / "junction", outside) ? 1 : 0;
    links += make_symbolic_link(path / "dir-link", outside, SYMBOLIC_LINK_FLAG_DIRECTORY) ? 1 : 0;
    links += make_symbolic_link(path / "file-link", outside / "keep.txt", 0) ? 1 : 0;
  }
  EXPECT_FALSE(entry_exists(path));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep me");
  EXPECT_EQ(::GetFileAttributesW((outside / "keep.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  ::SetFileAttributesW((outside / "keep.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  if (links == 0) GTEST_SKIP() << "this system makes neither junctions nor symbolic links";
}

TEST_F(TempDirWindowsTest, MissingTemporaryDirectoryFailsNamingThePath) {
  // Nothing creates this directory, so `create()` finds no parent to work in.
  set_env_path("TMP", base() / "missing");
  try {
    (void)TempDir::create();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    // Comparing with `std::errc` goes through the portable error condition, so a Windows error
    // code matches if it maps to "no such file or directory".
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(error.what(), testing::HasSubstr(path_text(base() / "missing")));
  }
}

}  // namespace
}  // namespace testkit
