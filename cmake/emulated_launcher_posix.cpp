// A program of the build machine that runs one program of an emulated cross
// build under the build's emulator (cmake/emulated_launcher.cmake). The
// tests start the build's programs by path, from emulated programs and from
// the build machine's shells alike, and the kernel runs only its own
// machine's programs unless an interpreter is registered for others
// (binfmt_misc), which takes root and changes the whole machine.
//
// It replaces itself with the emulator, so the program keeps its pid, its
// parent, its arguments (its own argv[0] too) and its environment, byte for
// byte: a shell script in its place would add PWD. It is linked statically,
// so that an LD_PRELOAD meant for the emulated program never reaches the
// build machine's loader.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

// Defined in the launcher's generated source: the emulator's command line,
// and the program that it runs.
extern const char* const kEmulator[];
extern const int kEmulatorArgumentCount;
extern const char* const kProgram;

int main(int argc, char** argv) {
  std::vector<char*> command;
  for (int i = 0; i < kEmulatorArgumentCount; ++i)
    command.push_back(const_cast<char*>(kEmulator[i]));
  // qemu's option for the program's argv[0], which otherwise would be the
  // program's path.
  command.push_back(const_cast<char*>("-0"));
  command.push_back(argc > 0 ? argv[0] : const_cast<char*>(kProgram));
  command.push_back(const_cast<char*>(kProgram));
  for (int i = 1; i < argc; ++i) command.push_back(argv[i]);
  command.push_back(nullptr);
  ::execv(command.front(), command.data());
  std::fprintf(stderr, "cannot run %s under %s: %s\n", kProgram, kEmulator[0],
               std::strerror(errno));
  return 127;
}
