// Read + SHA of one file, printed like a digest tool prints it: the program bench/media_bench.sh
// times against `openssl dgst -sha256`. It is kept apart from media_bench so that its start-up
// loads what hashing needs and not every image decoding library, as the reference does.

#include <filesystem>
#include <iostream>

#include "common/context.h"
#include "media/media.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sha_bench FILE\n";
    return 2;
  }
  try {
    using namespace ondalux;
    const media::ReadResult file = media::Read(common::Context(), std::filesystem::canonical(argv[1]).string());
    std::cout << media::SHA(file.Bytes) << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
