// A child for the tests of the run facility on Windows, standing in for
// /bin/sh and the POSIX tools there. The first argument says what it does:
//   args                 writes its arguments, the program first, as the C
//                        runtime split them: UTF-8, each ended by a NUL
//   env                  writes its environment block, each entry ended by NUL
//   env-var NAME         writes the variable's UTF-16 code units in hex
//   echo                 copies its input to its output
//   exit CODE            exits with CODE, any 32-bit value
//   crash                dies of an access violation
//   print-and-exit TEXT CODE   writes TEXT without reading its input, exits
//   both SIZE            writes SIZE bytes to each output, alternating
//   flood                writes to its output without end
//   sleep MS             sleeps
//   spawn-holder         starts `sleep` with its own outputs, writes that
//                        child's pid and exits at once
//   spawn-sleeper        the same with the outputs not handed on
//   spawn-breakaway      starts `sleep` asking it out of the job; writes its
//                        pid, or "refused" and the error when it cannot
//   inherited HANDLE     writes "inherited" when HANDLE is an inherited,
//                        signalled event of the parent, else "not inherited"
//   console-break        sends CTRL_BREAK_EVENT and CTRL_C_EVENT to every
//                        process of its console, then writes "sent" or the
//                        error
//   mark-and-sleep FILE  writes its pid to FILE and sleeps for ten minutes
//   interrupted-run DIR EVENT
//                        inside an interrupt guard, makes a temporary home and
//                        writes its path and a newline, then runs
//                        `mark-and-sleep DIR\sleeper` and, once the sleeper has
//                        marked, hands the console event EVENT (a number) to
//                        the console handler, as a console would
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/interrupt_windows.hpp"
#include "testkit/process/interrupt.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/standard_streams.hpp"
#include "testkit/system/temp_dir.hpp"

namespace {

void write_out(std::string_view bytes, HANDLE to = ::GetStdHandle(STD_OUTPUT_HANDLE)) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (::WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size,
                        nullptr, nullptr);
  return bytes;
}

std::filesystem::path own_path() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, length));
}

std::string hex_units(std::wstring_view wide) {
  std::string hex;
  for (const wchar_t unit : wide) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04x ", static_cast<unsigned>(unit));
    hex += buffer;
  }
  return hex;
}

int write_args(int argc, wchar_t** argv) {
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    if (i == 1) continue;  // the mode
    joined += utf8(argv[i]);
    joined.push_back('\0');
  }
  write_out(joined);
  return 0;
}

int write_environment() {
  wchar_t* block = ::GetEnvironmentStringsW();
  std::string joined;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    joined += utf8(entry);
    joined.push_back('\0');
  }
  ::FreeEnvironmentStringsW(block);
  write_out(joined);
  return 0;
}

int write_variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    write_out("absent");
  } else {
    write_out(hex_units(std::wstring_view(value, length)));
  }
  return 0;
}

int echo() {
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) != 0 &&
         read > 0) {
    write_out(std::string_view(buffer, read));
  }
  return 0;
}

// What a write through a null pointer raises, without the undefined behaviour
// that the compiler could make something else of.
int crash() {
  ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 0;
}

int both(std::size_t size) {
  const std::string out_chunk = std::string(65535, 'o') + "\n";
  const std::string err_chunk = std::string(65535, 'e') + "\n";
  for (std::size_t written = 0; written < size; written += out_chunk.size()) {
    write_out(out_chunk);
    write_out(err_chunk, ::GetStdHandle(STD_ERROR_HANDLE));
  }
  return 0;
}

int flood() {
  const std::string chunk(1 << 16, 'f');
  for (;;) write_out(chunk);
}

// Starts this program again as `sleep 60000`, with this process's outputs
// or with none, and writes its pid.
int spawn_sleeper(bool hand_on_outputs) {
  const std::filesystem::path self = own_path();
  std::wstring line = L"\"" + self.native() + L"\" sleep 60000";
  // Named as standard handles, or none at all: without STARTF_USESTDHANDLES
  // some systems hand a child the standard handles of its parent anyway.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (hand_on_outputs) {
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, hand_on_outputs ? TRUE : FALSE,
                       DETACHED_PROCESS, nullptr, nullptr, &startup, &started) == 0) {
    write_out("cannot start sleeper");
    return 3;
  }
  write_out(std::to_string(started.dwProcessId));
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return 0;
}

int spawn_breakaway() {
  const std::filesystem::path self = own_path();
  std::wstring line = L"\"" + self.native() + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                       &started) == 0) {
    write_out("refused " + std::to_string(::GetLastError()));
    return 0;
  }
  write_out(std::to_string(started.dwProcessId));
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return 0;
}

int report_inherited(const wchar_t* value) {
  // An inherited handle keeps its value, which the parent passed as a number.
  const auto number = static_cast<ULONG_PTR>(std::wcstoull(value, nullptr, 10));
  const auto handle = reinterpret_cast<HANDLE>(number);  // NOLINT(performance-no-int-to-ptr)
  DWORD flags = 0;
  const bool inherited = ::GetHandleInformation(handle, &flags) != 0 &&
                         ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  write_out(inherited ? "inherited" : "not inherited");
  return 0;
}

int console_break() {
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0 &&
                    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  write_out(sent ? "sent" : "error " + std::to_string(::GetLastError()));
  return 0;
}

// The mark appears whole: written under another name and renamed, since its
// reader acts as soon as the name exists and may end this process at once.
int mark_and_sleep(const std::filesystem::path& marker) {
  std::filesystem::path part = marker;
  part += L".part";
  testkit::write_file(part, std::to_string(::GetCurrentProcessId()));
  std::filesystem::rename(part, marker);
  ::Sleep(10 * 60 * 1000);
  return 0;
}

// Ends the process, by the interrupt, in the guard's destructor; returning
// at all is the failure.
int interrupted_run(const std::filesystem::path& marker_dir, DWORD event) {
  const std::filesystem::path marker = marker_dir / "sleeper";
  try {
    const testkit::InterruptGuard outer;
    const testkit::TempDir home = testkit::TempDir::create();
    write_out(testkit::path_text(home.path()) + "\n");
    std::thread([marker, event] {
      std::error_code ignored;
      while (!std::filesystem::exists(marker, ignored)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      testkit::detail::handle_console_event(event);
    }).detach();
    (void)testkit::Command(own_path()).arg("mark-and-sleep").arg(testkit::path_text(marker)).run();
    write_out("the run returned");
  } catch (const testkit::Interrupted&) {
    write_out("the interrupt reached main");
  }
  return 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  testkit::binary_standard_streams();
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  const auto number = [&](int index) { return std::wcstoull(argv[index], nullptr, 10); };
  if (mode == L"args") return write_args(argc, argv);
  if (mode == L"env") return write_environment();
  if (mode == L"env-var" && argc > 2) return write_variable(argv[2]);
  if (mode == L"echo") return echo();
  if (mode == L"exit" && argc > 2) ::ExitProcess(static_cast<UINT>(number(2)));
  if (mode == L"crash") return crash();
  if (mode == L"print-and-exit" && argc > 3) {
    write_out(utf8(argv[2]));
    ::ExitProcess(static_cast<UINT>(number(3)));
  }
  if (mode == L"both" && argc > 2) return both(number(2));
  if (mode == L"flood") return flood();
  if (mode == L"sleep" && argc > 2) {
    ::Sleep(static_cast<DWORD>(number(2)));
    return 0;
  }
  if (mode == L"spawn-holder") return spawn_sleeper(true);
  if (mode == L"spawn-sleeper") return spawn_sleeper(false);
  if (mode == L"spawn-breakaway") return spawn_breakaway();
  if (mode == L"inherited" && argc > 2) return report_inherited(argv[2]);
  if (mode == L"console-break") return console_break();
  if (mode == L"mark-and-sleep" && argc > 2) return mark_and_sleep(argv[2]);
  if (mode == L"interrupted-run" && argc > 3) {
    return interrupted_run(argv[2], static_cast<DWORD>(number(3)));
  }
  write_out("windows_child: unknown mode\n", ::GetStdHandle(STD_ERROR_HANDLE));
  return 125;
}
