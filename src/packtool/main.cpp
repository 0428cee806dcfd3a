// ondalux-pack: verifies a model pack (a folder or a ZIP archive) and runs its tokenizer and
// networks, for the people who build and publish packs; it also makes their signing keys and
// signs a folder of members into a new pack archive. Existing packs are only ever read.

#include <cstdlib>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "common/base64.h"
#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "common/util.h"
#include "media/media.h"
#include "vision/encoder.h"
#include "vision/pixels.h"
#include "vision/pack.h"
#include "vision/signing.h"

namespace ondalux::packtool {
namespace {

using common::Error;

constexpr const char* kUsage =
    "usage: ondalux-pack [--key BASE64] verify PACK\n"
    "       ondalux-pack [--key BASE64] tokenize PACK TEXT... (\"-\" reads texts one per line from stdin)\n"
    "       ondalux-pack [--key BASE64] embed PACK (--text TEXT | --image FILE)\n"
    "       ondalux-pack [--key BASE64] pixels PACK --image FILE\n"
    "       ondalux-pack tokenize --model MODEL FOLDER TEXT...\n"
    "       ondalux-pack pixels --model MODEL [--size PIXELS] --image FILE\n"
    "       ondalux-pack keygen KEY_FILE\n"
    "       ondalux-pack create --key KEY_FILE --model MODEL FOLDER OUTPUT.zip\n"
    "PACK is an installed pack folder or a pack ZIP archive; an archive is unpacked for checking into\n"
    "a temporary folder under $TMPDIR (it needs room for the pack), removed afterwards. Without --key\n"
    "the build's signing key is trusted.\n"
    "pixels prints the image network's input tensor for FILE (3 x P x P floats, channel-major).\n"
    "With --model, nothing is verified, for a pack still being made: tokenize reads MODEL's tokenizer\n"
    "files from FOLDER, and pixels prepares the image as MODEL's packs do, at PIXELS x PIXELS when\n"
    "--size is given.\n"
    "keygen writes a new Ed25519 private key to KEY_FILE (PEM, mode 0600; an existing file is never\n"
    "replaced) and prints its public key in base64: the value for -DONDALUX_PACK_KEY=... and for\n"
    "--key BASE64 above. No public key file is written; keep the printed line.\n"
    "create signs the files in FOLDER as a pack of MODEL (clip or siglip2) with the private key\n"
    "KEY_FILE and writes the pack archive OUTPUT.zip, which must not exist. FOLDER holds image.onnx,\n"
    "text.onnx, the tokenizer files (vocab.json and merges.txt for clip, tokenizer.model for siglip2),\n"
    "provenance.json, LICENSE.txt and NOTICE.txt, optionally image.onnx.data and text.onnx.data, and\n"
    "nothing else; a manifest.json and manifest.sig there are ignored and replaced. Both networks are\n"
    "run once through ONNX Runtime first. It prints the new pack's identity as verify does.\n";

// Tells a wrong command line from work that failed: main() adds the usage text and returns 2 for
// this one, and returns 1 for other exceptions. Its handler must stay ahead of the general one.
class UsageError : public Error {
public:
  using Error::Error;
};

// An option that was not given is nullopt, which differs from one given as an empty string. The
// commands test this to refuse options that do not belong to them.
struct Arguments {
  std::optional<std::string> key;
  std::optional<std::string> model;
  std::optional<std::string> text;
  std::optional<std::string> image;
  std::optional<std::string> size;
  std::vector<std::string> positional;  // command, pack, texts
};

// Sorts each word on its own, so options may stand before or after the positional words. A lone
// "-" and words with a single dash are positional. After "--" everything is, so "tokenize PACK --
// --size" has "--size" as its text.
Arguments parse(int argc, char** argv) {
  Arguments a;
  bool literal = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (literal || arg == "-" || arg.rfind("--", 0) != 0) {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      literal = true;
      continue;
    }
    // Takes the next word whatever it looks like and moves i past it, so "--text --image" sets the
    // text to "--image".
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      if (into) throw UsageError(arg + " given twice");
      into = argv[++i];
    };
    if (arg == "--key") {
      value(a.key);
    } else if (arg == "--model") {
      value(a.model);
    } else if (arg == "--text") {
      value(a.text);
    } else if (arg == "--image") {
      value(a.image);
    } else if (arg == "--size") {
      value(a.size);
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  return a;
}

// Gives the public key that a pack is checked against. For create the same --key option names a
// private key file instead, which goes through readPrivateKey().
std::vector<uint8_t> signingKey(const Arguments& a) {
  if (!a.key) return vision::PackKey();
  auto bytes = common::decodeBase64(common::trimSpace(*a.key));
  if (!bytes || bytes->size() != 32) throw UsageError("--key must be a 32-byte Ed25519 public key in base64");
  return {bytes->begin(), bytes->end()};
}

// A private folder that a ZIP pack is verified into; removed with everything in it.
class ScratchDir {
public:
  ScratchDir() {
    // mkdtemp() writes the chosen name over the X's in place, so tmpl is the real path only after
    // it has succeeded. If it fails, the constructor throws and the destructor never runs.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ondalux-pack-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw Error(common::wrapMessage("create temporary folder", std::strerror(errno)));
    path_ = tmpl;
  }
  ~ScratchDir() {
    // With an error_code, remove_all() reports a failure instead of throwing it; an exception that
    // left this destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still relied on it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// The verified pack; for an archive, the scratch folder that holds its verified copy.
struct OpenedPack {
  vision::Pack pack;
  // Stays empty for a pack folder, which is checked where it is.
  std::optional<ScratchDir> scratch;
};

// Fills the caller's object, because ScratchDir makes OpenedPack impossible to copy or move. The
// scratch folder then lasts as long as the pack read from it.
void openPack(const common::Context& ctx, const std::string& path, std::span<const uint8_t> key, OpenedPack& out) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a pack folder or archive is accepted too.
  if (::stat(path.c_str(), &st) != 0) throw Error(path + ": " + std::strerror(errno));
  std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  // Normalizing keeps a trailing slash, so "/packs/clip/" becomes "/packs/clip" here; the size
  // test keeps "/" itself.
  if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (S_ISDIR(st.st_mode)) {
    out.pack = vision::ValidateDirectory(ctx, absolute, key);
    return;
  }
  if (!S_ISREG(st.st_mode)) throw Error(path + ": not a pack folder or archive");
  // Created in the caller's object before the unpacking starts, so the folder is also removed when
  // Install() throws.
  out.scratch.emplace();
  out.pack = vision::Install(ctx, absolute, out.scratch->path(), key, "", nullptr);
}

// Writes a JSON array without spaces: the values 0.5 and 1 give [0.5,1], and no values give [].
std::string floatsJSON(std::span<const float> values) {
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // Shortest text that reads back as the same 32-bit float.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, values[i]);
    out.append(buf, ec == std::errc() ? end : buf);
  }
  return out + "]";
}

// Prints one line of JSON; ordered_json keeps the keys in the order they are set here, where the
// plain json type would sort them.
void printIdentity(const vision::Pack& pack) {
  nlohmann::ordered_json j;
  j["id"] = pack.ID;
  j["space"] = pack.Space;
  j["model"] = pack.Descriptor.ID;
  std::cout << j.dump() << '\n';
}

// Key text that is wiped from memory when it goes.
struct Secret {
  std::string text;
  // A plain memset just before the memory is released could be optimized away; OPENSSL_cleanse()
  // is made not to be.
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

void keygen(const Arguments& a) {
  if (a.positional.size() != 2 || a.key || a.model || a.text || a.image || a.size) {
    throw UsageError("keygen takes one key file");
  }
  const std::string& path = a.positional[1];
  vision::PrivateKey key = vision::PrivateKey::generate();
  const std::vector<uint8_t> raw = key.publicKey();
  const std::string publicKey =
      common::encodeBase64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // The file is written before anything is printed, so a public key on standard output means that
  // its private key was stored.
  Secret pem{key.pem()};
  common::writeNewFile(path, pem.text);
  std::cout << publicKey << '\n';
  // Flushing now brings out a write error, such as a full disk, while the key file can still be
  // taken back.
  std::cout.flush();
  if (!std::cout) {
    // A key whose public half nobody saw is of no use: take it back.
    ::unlink(path.c_str());
    throw Error("write standard output failed");
  }
}

vision::PrivateKey readPrivateKey(const std::string& path) {
  // Reading stops being allowed past 16384 bytes, so a wrong path to a big file fails early.
  // Secret wipes the text whether the parsing returns or throws.
  Secret text{common::readFileLimited(path, 16384)};
  try {
    return vision::PrivateKey::fromPEM(text.text);
  } catch (const std::exception& e) {
    throw Error(common::wrapMessage(path, e.what()));
  }
}

// The table row that --model names.
const vision::Descriptor& modelArgument(const Arguments& a) {
  // Callers must have made sure that --model was given, since it is dereferenced unchecked.
  const vision::Descriptor* d = vision::FindDescriptor(*a.model);
  if (d == nullptr) {
    std::string ids;
    for (const auto& row : vision::Descriptors()) ids += (ids.empty() ? "" : ", ") + row.ID;
    throw UsageError("--model must be one of " + ids);
  }
  return *d;
}

// Signs the folder, runs the result and only then writes the archive, so a pack that cannot run
// leaves no output file.
void create(const common::Context& ctx, const Arguments& a) {
  if (a.positional.size() != 3 || a.text || a.image || a.size) {
    throw UsageError("create takes a folder and an output archive");
  }
  if (!a.key) throw UsageError("create needs --key KEY_FILE, a private key written by keygen");
  if (!a.model) throw UsageError("create needs --model MODEL");
  // Called only for its check: an unknown model is refused before the key file is read.
  modelArgument(a);
  const std::string& folder = a.positional[1];
  const std::string& output = a.positional[2];
  const vision::PrivateKey key = readPrivateKey(*a.key);
  // Checked again when the archive is published; this only saves digesting the members in vain.
  struct stat st {};
  // lstat() does not follow links, so even a dangling symbolic link counts as an existing output.
  if (::lstat(output.c_str(), &st) == 0) throw Error(common::osError("create", output, EEXIST));

  const vision::SignedPack pack = vision::SignFolder(ctx, folder, *a.model, key);
  // The networks and tokenizer must work as the program will use them, not merely be signed.
  try {
    vision::OpenEncoder(ctx, vision::RuntimePath(), pack.Pack)->Close();
  } catch (const common::Cancelled&) {
    // Cancellation passes on unchanged; the handler below would report it as a pack that cannot
    // run.
    throw;
  } catch (const std::exception& e) {
    throw Error(common::wrapMessage("cannot run " + pack.Pack.Directory + " as a " + *a.model + " pack", e.what()));
  }
  vision::WriteArchive(ctx, pack, output);
  printIdentity(pack.Pack);
}

// Prints one JSON line for each text, in order. A "-" may stand among other texts, and standard
// input is then read to its end at that point.
void printTokens(const common::Context& ctx, const vision::Tokenizer& encode, const std::vector<std::string>& texts) {
  auto print = [&](std::string_view text) {
    // Checked before each text, so an interrupt takes effect between texts of a long input.
    ctx.check();
    std::cout << nlohmann::json(encode(text)).dump() << '\n';
  };
  for (const auto& text : texts) {
    if (text != "-") {
      print(text);
      continue;
    }
    std::string line;
    while (std::getline(std::cin, line)) print(line);
    // Reaching the end leaves the stream in a failed state; clearing it lets a later "-" try to
    // read again.
    std::cin.clear();
  }
}

media::Image decodeFile(const common::Context& ctx, const std::string& path) {
  media::ReadResult file = media::Read(ctx, path);
  return media::Decode(file.Bytes, path).Image;
}

// from_chars() stops at the first character that does not fit, so the end is compared as well:
// "224px" yields 224 but is refused, as are an empty text and 5000.
int pixelSize(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 4096) {
    throw UsageError("--size must be a whole number of pixels from 1 to 4096");
  }
  return value;
}

// tokenize and pixels with --model: the tokenizer files or the preprocessing of a pack that is
// still being made, with nothing to verify.
void runUnverified(const common::Context& ctx, const Arguments& a, const std::string& command) {
  if (a.key) throw UsageError("--key does not go with --model outside create: nothing is verified");
  // Filled in by hand instead of by verification: the model's table row, and for tokenize the
  // folder. The other fields keep their defaults.
  vision::Pack pack;
  pack.Descriptor = modelArgument(a);
  if (command == "tokenize") {
    if (a.positional.size() < 3 || a.text || a.image || a.size) {
      throw UsageError("tokenize --model takes a folder and one or more texts");
    }
    pack.Directory = a.positional[1];
    printTokens(ctx, vision::packTokenizer(pack), {a.positional.begin() + 2, a.positional.end()});
    return;
  }
  if (a.positional.size() != 1 || a.text || !a.image) throw UsageError("pixels --model takes only --image FILE");
  // Changes this pack's own copy of the descriptor, not the shared table row.
  if (a.size) pack.Descriptor.Pixels = pixelSize(*a.size);
  std::cout << floatsJSON(vision::Pixels(decodeFile(ctx, *a.image), pack.Descriptor)) << '\n';
}

// Splits three ways: --model without create runs unverified, keygen and create make something new,
// and the remaining commands open a verified pack first.
int run(const common::Context& ctx, int argc, char** argv) {
  Arguments a = parse(argc, argv);
  if (a.positional.empty()) throw UsageError("a command and a pack are required");
  const std::string command = a.positional[0];
  if (a.model && command != "create" && command != "tokenize" && command != "pixels") {
    throw UsageError("--model is only for create, tokenize and pixels");
  }
  // With the test above and the branch below, this leaves the pack commands further down without
  // --model or --size, so they check only the other options.
  if (a.size && (command != "pixels" || !a.model)) throw UsageError("--size is only for pixels with --model");
  if (a.model && command != "create") {
    runUnverified(ctx, a, command);
    std::cout.flush();
    if (!std::cout) throw Error("write standard output failed");
    return 0;
  }
  if (command == "keygen" || command == "create") {
    if (command == "keygen") keygen(a);
    else create(ctx, a);
    std::cout.flush();
    if (!std::cout) throw Error("write standard output failed");
    return 0;
  }
  if (a.positional.size() < 2) throw UsageError("a command and a pack are required");
  const std::string packPath = a.positional[1];
  // With nothing after the pack, begin() + 2 equals end() and the list is empty.
  const std::vector<std::string> rest(a.positional.begin() + 2, a.positional.end());

  // The arguments are settled before the pack is opened, so a mistake in them does not cost an
  // unpacking and a full check.
  if (command == "verify") {
    if (!rest.empty() || a.text || a.image) throw UsageError("verify takes only a pack");
  } else if (command == "tokenize") {
    if (rest.empty() || a.text || a.image) throw UsageError("tokenize takes a pack and one or more texts");
  } else if (command == "embed") {
    // Equal answers mean that both or neither were given, so one comparison refuses both cases.
    if (!rest.empty() || a.text.has_value() == a.image.has_value()) {
      throw UsageError("embed takes a pack and exactly one of --text or --image");
    }
  } else if (command == "pixels") {
    if (!rest.empty() || a.text || !a.image) throw UsageError("pixels takes a pack and --image FILE");
  } else {
    throw UsageError("unknown command " + command);
  }

  // Every command first verifies the whole pack.
  OpenedPack opened;
  // opened is declared before the encoder and so outlives it; an archive's scratch folder stays in
  // place while the networks are in use.
  openPack(ctx, packPath, signingKey(a), opened);
  const vision::Pack& pack = opened.pack;

  if (command == "verify") {
    printIdentity(pack);
  } else if (command == "tokenize") {
    printTokens(ctx, vision::packTokenizer(pack), rest);
  } else if (command == "pixels") {
    std::cout << floatsJSON(vision::Pixels(decodeFile(ctx, *a.image), pack.Descriptor)) << '\n';
  } else {
    auto encoder = vision::OpenEncoder(ctx, vision::RuntimePath(), pack);
    std::vector<float> embedding;
    if (a.text) {
      embedding = encoder->Text(ctx, *a.text);
    } else {
      embedding = encoder->Image(ctx, decodeFile(ctx, *a.image));
    }
    encoder->Close();
    std::cout << floatsJSON(embedding) << '\n';
  }
  // Output is buffered, so a failed write may show only after the flush. Without this test,
  // cut-off output would still end with exit code 0.
  std::cout.flush();
  if (!std::cout) throw Error("write standard output failed");
  return 0;
}

}  // namespace
}  // namespace ondalux::packtool

int main(int argc, char** argv) {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);  // before any thread or the runtime starts
  using namespace ondalux;
  // An interrupt cancels the work, so a ZIP's scratch folder is still removed on the way out.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the watcher starts, because a new thread inherits the mask. A signal then stays
  // pending until sigtimedwait() takes it, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::stop_source stop;
  // Two stop signals meet here: stop cancels the work, while done is the watcher's own and is set
  // when the jthread is destroyed. The watcher is declared last, so it is joined before the signal
  // set and stop go away.
  std::jthread watcher([&signals, &stop](std::stop_token done) {
    while (!done.stop_requested()) {
      // Waits at most 100 ms at a time. Without a limit, the join at the end of main() would hang
      // until a signal came.
      timespec wait{0, 100'000'000};
      if (sigtimedwait(&signals, nullptr, &wait) > 0) stop.request_stop();
    }
  });

  try {
    return packtool::run(common::Context(stop.get_token()), argc, argv);
  } catch (const packtool::UsageError& e) {
    std::cerr << "ondalux-pack: " << e.what() << '\n' << packtool::kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ondalux-pack: " << e.what() << '\n';
    return 1;
  }
}
