/*
 * Joins the shortened target name and 16 random hex digits into a name in the same folder, using
 * the path's own character type so that narrow and wide paths share the code.
 */
#include "testkit/system/internal/temporary_name.hpp"

#include <cstdint>
#include <random>

namespace testkit::detail {
namespace {

constexpr std::size_t kKeptLength = 32;  // of the target's name

template <class Char>
std::basic_string<Char> hex(std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::basic_string<Char> digits(16, Char('0'));
  // Fills from the last digit backwards, so 0x2f gives fourteen zeros, then 2f.
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit, value >>= 4) {
    *digit = static_cast<Char>(kDigits[value & 0xF]);
  }
  return digits;
}

std::uint64_t random_bits() {
  std::random_device source;
  // Two draws of 32 bits fill the high and low halves.
  return (std::uint64_t{source()} << 32) ^ source();
}

}  // namespace

std::filesystem::path temporary_name_beside(const std::filesystem::path& target) {
  using Name = std::filesystem::path::string_type;
  using Char = Name::value_type;
  Name name(1, Char('.'));
  name += target.filename().native().substr(0, kKeptLength);
  name += Char('.');
  name += hex<Char>(random_bits());
  for (const char c : {'.', 't', 'm', 'p'}) name += static_cast<Char>(c);
  return target.parent_path() / name;
}

}  // namespace testkit::detail
