// Starting a child on Windows: CreateProcessW with an explicit command line,
// an explicit UTF-16 environment block and a list of the only handles it may
// inherit, started suspended so that it is in its job before it can start
// anything itself.
#include "testkit/process/internal/spawn_windows.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/system/path_text.hpp"
#include "testkit/system/win32_error_windows.hpp"
#include "testkit/text/wtf8.hpp"

namespace testkit::detail {
namespace {

constexpr UINT kEndedExitCode = 1;

std::wstring wide_argument(const std::string& argument) {
  std::optional<std::wstring> wide = utf16_from_wtf8<wchar_t>(argument);
  if (!wide) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "cannot prepare child: argument is not UTF-8 text: " + argument);
  }
  return *std::move(wide);
}

// Quotes one argument so that the C runtime's parser (the CRT's start-up code
// and CommandLineToArgvW follow the same rules) gives it back exactly: inside
// quotes, backslashes are literal unless a run of them ends at a quote, where
// each must be doubled and the quote escaped; a run at the very end is
// doubled before the closing quote.
void append_argument(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The parser takes the program, the first word, verbatim up to its closing
// quote: backslashes mean nothing there, and no Windows path holds a quote.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::string& argument : arguments) {
    line += L' ';
    append_argument(line, wide_argument(argument));
  }
  return line;
}

class EnvironmentStrings {
 public:
  EnvironmentStrings() : block_(::GetEnvironmentStringsW()) {
    if (block_ == nullptr) throw_last_error("cannot read the environment");
  }
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
  ~EnvironmentStrings() { ::FreeEnvironmentStringsW(block_); }

  // The "name=value" entries; the block ends with an empty one.
  std::vector<std::wstring_view> entries() const {
    std::vector<std::wstring_view> entries;
    for (const wchar_t* entry = block_; *entry != L'\0';) {
      const std::wstring_view view(entry);
      entries.push_back(view);
      entry += view.size() + 1;
    }
    return entries;
  }

 private:
  wchar_t* block_;
};

// A name runs to the first "=" after its first character: the hidden
// variables that hold each drive's current directory are named "=C:".
std::wstring_view name_of(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

// This process's variables as they are now with the command's overrides
// applied, by Windows' rule for names: NUL-terminated entries sorted by name,
// the order in which Windows keeps them, and an empty entry at the end.
std::wstring environment_block(const Command::EnvOverrides& overrides) {
  const EnvironmentStrings current;
  std::vector<std::wstring> entries;
  for (const std::wstring_view entry : current.entries()) {
    if (!overrides.contains(name_of(entry))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) entries.push_back(name + L"=" + *value);
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return EnvNameLess()(name_of(a), name_of(b));
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // Without any entry the block is still two NULs long.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

void make_inheritable(HANDLE handle) {
  if (::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == 0) {
    throw_last_error("cannot prepare child");
  }
}

// Names the only handles the child inherits. Without it every inheritable
// handle of this process goes along, among them the pipe ends of runs on
// other threads, whose readers would then wait for the end of a stream that
// an unrelated child keeps open.
class InheritedHandles {
 public:
  explicit InheritedHandles(const ChildStdio& stdio) : handles_{stdio.in, stdio.out, stdio.err} {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (::InitializeProcThreadAttributeList(list_, 1, 0, &size) == 0) {
      throw_last_error("cannot prepare child");
    }
    if (::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    sizeof(HANDLE) * handles_.size(), nullptr, nullptr) == 0) {
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      throw_win32_error(error, "cannot prepare child");
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() { ::DeleteProcThreadAttributeList(list_); }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::array<HANDLE, 3> handles_;  // the list points into this
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Job::Job() : handle_(::CreateJobObjectW(nullptr, nullptr)) {
  if (!handle_.is_open()) throw_last_error("cannot create job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (::SetInformationJobObject(handle_.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) == 0) {
    throw_last_error("cannot set up job object");
  }
}

void Job::end_all() const noexcept { ::TerminateJobObject(handle_.get(), kEndedExitCode); }

UniqueHandle spawn_in_job(const Command& command, const Job& job, const ChildStdio& stdio) {
  const std::filesystem::path program = std::filesystem::path(command.program()).make_preferred();
  std::wstring line = command_line(program, command.args());
  std::wstring environment = environment_block(command.env_overrides());

  make_inheritable(stdio.in);
  make_inheritable(stdio.out);
  make_inheritable(stdio.err);
  const InheritedHandles inherited(stdio);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdio.in;
  startup.StartupInfo.hStdOutput = stdio.out;
  startup.StartupInfo.hStdError = stdio.err;
  startup.lpAttributeList = inherited.get();

  // DETACHED_PROCESS: sharing this process's console would let the child's
  // GenerateConsoleCtrlEvent reach this process, as kill(0, ...) would on
  // POSIX; a console of its own (CREATE_NO_WINDOW) costs a console host
  // process for every run.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      DETACHED_PROCESS;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                       environment.data(), nullptr, &startup.StartupInfo, &started) == 0) {
    throw_last_error("cannot start " + shown_path(program));
  }
  UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  if (::AssignProcessToJobObject(job.get(), process.get()) == 0) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), kEndedExitCode);
    throw_win32_error(error, "cannot start " + shown_path(program));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    job.end_all();
    throw_win32_error(error, "cannot start " + shown_path(program));
  }
  return process;
}

}  // namespace testkit::detail
