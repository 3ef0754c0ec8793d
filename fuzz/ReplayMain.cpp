// Runs a fuzz target over files and folders of inputs, for builds without libFuzzer: the seed
// corpus then serves as a regression test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Each fuzz target defines this function with C linkage, so the same main links with whichever
// target is built.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // The result is dropped: targets also return 0 for input they reject, and they report a failed
  // check by aborting, which ends the whole replay here.
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  std::size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        // Folders are walked at any depth; subfolders and other non-files are neither run nor
        // counted.
        if (!entry.is_regular_file())
          continue;
        failures += RunFile(entry.path());
        ++inputs;
      }
    } else {
      // A path that does not exist is no directory either, so it lands here and counts as one
      // input and one failure.
      failures += RunFile(arg);
      ++inputs;
    }
  }
  std::printf("replayed %zu inputs\n", inputs);
  // Without this check a run over an empty corpus folder would pass as a success.
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
