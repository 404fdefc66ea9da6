// Replays corpus files through a fuzz target's entry point when the target is
// built without libFuzzer, so the corpus runs as a regression test with g++,
// gdb or valgrind. Each argument is a file or a directory of files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  // A copy of exactly the file's bytes, so an overread past the end is
  // caught by the sanitizers or valgrind as it would be under the fuzzer.
  // Like libFuzzer, never pass a null pointer, even for an empty input.
  std::vector<std::uint8_t> input;
  input.reserve(bytes.size() + 1);
  input.assign(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec)) {
      ok = replay(arg) && ok;
      ++count;
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
      if (!entry.is_regular_file()) continue;
      ok = replay(entry.path()) && ok;
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  // An empty run would pass without having tested anything.
  return ok && count > 0 ? 0 : 1;
}
