/*
 * Tests automatic tagging from its options down to real photos. The first tests check option
 * limits, the revision made from the options, and the parsing of OCR output. The fixture tests
 * import small photos and run a Tagger on them, mostly with shell scripts in place of the OCR
 * program, then look at the stored tags, the text search and the recorded revisions. A revision
 * decides whether a photo is due, so many checks count decodes or program runs to show that work
 * was skipped.
 */
#include "library/tagging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "common/error.h"
#include "common/util.h"
#include "library/discover.h"
#include "library/fixtures.h"
#include "library/import.h"
#include "library/ocr.h"
#include "library/original.h"
#include "media/media.h"
#include "media/resample.h"
#include "test_util.h"
#include "vision/shared_data.h"

namespace ondalux::library {
namespace {

namespace fs = std::filesystem;
using common::Context;

const std::string kRuntime = ONDALUX_ORT_LIBRARY;
const std::string kFace = std::string(ONDALUX_BINARY_DIR) + "/runtime/yunet.onnx";
const std::string kAnimal = std::string(ONDALUX_BINARY_DIR) + "/runtime/nanodet.onnx";

TEST(TagOptions, ValidationAndRevision) {
  struct Case {
    double value;
    const char* message;
  } thresholds[] = {
      {0.05, ""}, {1, ""}, {0.04, kBadTagThresholds}, {1.01, kBadTagThresholds}, {NAN, kBadTagThresholds}};
  for (const auto& c : thresholds) {
    // Goes through the fields by member pointer, so each threshold is shown to be checked by
    // itself while the other three keep valid defaults.
    for (double TagOptions::*field :
         {&TagOptions::Classification, &TagOptions::Animal, &TagOptions::Face, &TagOptions::Text}) {
      TagOptions o;
      o.*field = c.value;
      EXPECT_EQ(testing::errorOf([&] { o.Validate(); }), c.message) << c.value;
    }
  }
  // The values just outside the allowed range: 0 labels and 31 labels are both refused.
  for (int64_t n : {0, 31}) {
    TagOptions o;
    o.MaxLabels = n;
    EXPECT_EQ(testing::errorOf([&] { o.Validate(); }), kBadMaxLabels);
  }
  TagOptions o;
  EXPECT_EQ(nlohmann::ordered_json(o).dump(),
            R"({"classification":0.25,"animal":0.5,"face":0.5,"text":0.5,"maxLabels":10,"auto":false})");
  EXPECT_EQ(tagOptionsJSON(o),
            R"({"classification":0.25,"animal":0.5,"face":0.5,"text":0.5,"maxLabels":10,"auto":false})");
  // The revision is the hash of "tag-v1" and this JSON text. Reordering the keys, adding a field
  // or printing a number differently would change it and make already tagged photos due again.
  EXPECT_EQ(tagRevision(o),
            common::sha256Hex(
                R"(tag-v1{"classification":0.25,"animal":0.5,"face":0.5,"text":0.5,"maxLabels":10,"auto":false})"));
  o.MaxLabels = 11;
  EXPECT_NE(tagRevision(o), tagRevision(TagOptions{}));
}

// Noise read off plain surfaces ("— =", "*", a lone glyph) is no text; a word needs two letters
// or digits, in any script.
TEST(ParseTSV, WordsNeedTwoLettersOrDigits) {
  const std::pair<std::string, bool> cases[] = {
      {"\u2014", false}, {"=", false},  {"*", false},           {"a", false},           {"I.", false},
      {"—=", false},     {"|1", false}, {"ab", true},           {"12", true},           {"x1", true},
      {"(a)b", true},    {"é5", true},  {"\u0416\u044f", true}, {"\u6587\u5b57", true}, {"$4.50", true},
  };
  // Each word sits in the last of twelve tab-separated columns, at level 5 with confidence 90, so
  // only its characters decide the outcome. The two letters or digits need not touch: "(a)b"
  // counts, while "|1" has just one.
  for (const auto& [word, counted] : cases) {
    auto tags = parseTSV("5\t1\t1\t1\t1\t1\t0\t0\t1\t1\t90\t" + word + "\n", 0.5);
    EXPECT_EQ(!tags.empty(), counted) << word;
  }
  // Noise around real words is left out of the text and of the average.
  auto tags = parseTSV("5\t1\t1\t1\t1\t1\t0\t0\t1\t1\t95\t*\n5\t1\t1\t1\t1\t2\t0\t0\t1\t1\t80\tEXIT\n", 0.5);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].Text, "EXIT");
  // Had the "*" been counted, the average would be (95 + 80) / 2 = 87.5, giving 0.875 instead of
  // 0.8.
  EXPECT_NEAR(tags[0].Confidence, 0.8, 1e-9);
}

TEST(ParseTSV, AcceptsOnlyConfidentWords) {
  const std::string header =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
  // Builds one row of the table. Page, block and paragraph stay at 1, so the line number alone
  // decides whether words are joined by a space or a line break.
  auto word = [](const std::string& level, const std::string& line, const std::string& conf, const std::string& text) {
    return level + "\t1\t1\t1\t" + line + "\t1\t0\t0\t1\t1\t" + conf + "\t" + text + "\n";
  };
  struct Case {
    const char* what;
    std::string tsv;
    double threshold;
    std::string text;
    double confidence;
  } cases[] = {
      {"header only", header, 0.5, "", 0},
      {"one line", header + word("5", "1", "90", "Hello") + word("5", "1", "70", "world"), 0.5, "Hello world", 0.8},
      {"two lines", word("5", "1", "90", "TOTAL") + word("5", "2", "90", "12.50"), 0.5, "TOTAL\n12.50", 0.9},
      {"ignored rows",
       "5\t1\t1\t1\t1\t1\t0\t0\t1\t1\t90\n" + word("4", "1", "90", "block") + word("5", "1", "-1", "neg") +
           word("5", "1", "95", "under") + word("5", "1", "99", "  ") + word("5", "1", "101", "over") +
           word("5", "1", "ninety", "nan") + word("5", "1", "97", "kept"),
       0.96, "kept", 0.97},
      {"invalid UTF-8 words are left out", word("5", "1", "90", "ok") + word("5", "1", "90", "\xff\xfe"), 0.5, "ok",
       0.9},
      {"a tab inside the word field", word("5", "1", "90", "a\tb"), 0.5, "a\tb", 0.9},
  };
  for (const auto& c : cases) {
    auto tags = parseTSV(c.tsv, c.threshold);
    if (c.text.empty()) {
      EXPECT_TRUE(tags.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(tags.size(), 1u) << c.what;
    EXPECT_EQ(tags[0].Name, "text detected");
    EXPECT_EQ(tags[0].Text, c.text) << c.what;
    EXPECT_NEAR(tags[0].Confidence, c.confidence, 1e-9) << c.what;
  }
  std::string big;
  // Every line after the first adds 5 bytes, a line break and "word". The text grows until it has
  // passed the limit and then stops, so it ends at most 5 bytes over and no word is cut in half.
  for (int i = 0; i < 5000; ++i) big += word("5", std::to_string(i), "90", "word");
  auto tags = parseTSV(big, 0.5);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_GT(tags[0].Text.size(), kOCRTextLimit);
  EXPECT_LT(tags[0].Text.size(), kOCRTextLimit + 6);
}

class TaggingTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Resolves symbolic links first, so the photo paths are already in their real form. The
    // catalog goes into a sibling folder, outside the one that is imported.
    pics = fs::canonical(tmp.path()).string() + "/pics";
    fs::create_directories(pics);
    store = catalog::Store::Open(ctx, tmp.path() + "/data");
  }
  void TearDown() override { store->Close(); }

  // Writes the file before importing it, since the import reads it from disk. The folder is added
  // as a root again on each call, so a test may add several photos.
  catalog::Photo add(const std::string& name, const std::string& bytes) {
    std::string path = pics + "/" + name;
    testing::writeBytes(path, bytes);
    catalog::Root root = store->AddRoot(ctx, RecognizePath(pics));
    return importOne(ctx, *store, root, path, common::newID());
  }

  // A stand-in OCR program: a shell script with BODY.
  std::string program(const std::string& name, const std::string& body) {
    // The script needs its executable bit set, as it is started directly like a real OCR program.
    std::string path = tmp.path() + "/" + name;
    testing::writeBytes(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Leaves the face and animal models unset. Together with a null encoder, this makes text the one
  // source that runs.
  TagProviders ocrOnly(const std::string& ocr) {
    TagProviders p;
    p.OCR = ocr;
    return p;
  }

  std::vector<std::string> found(const std::string& query) {
    std::vector<std::string> ids;
    // Searches the recognised text and returns the photo ids in the order of the matches.
    for (const auto& m : store->SearchText(ctx, query, "ocr", catalog::Filter{}).Matches) ids.push_back(m.ID);
    return ids;
  }

  Context ctx;
  testing::TempDir tmp;
  std::string pics;
  std::shared_ptr<catalog::Store> store;
};

// Black printed text on white, rendered by libvips' text tool.
std::string receipt(const std::string& dir) {
  std::string text = dir + "/text.png", page = dir + "/receipt.png";
  // The text goes into a single-quoted shell argument, so it must not contain a single quote.
  std::string lines = "CORNER MARKET\nRECEIPT NO 48213\nFRESH BREAD 3.20\nTOTAL 12.50";
  // The text tool draws light letters on a dark ground, so the picture is inverted and then set at
  // 40, 40 on a white 1000 by 400 page. The margin keeps letters away from the edge.
  std::string cmd = "vips text " + text + " '" + lines + "' --dpi 300 && vips invert " + text + " " + dir +
                    "/inv.png && vips embed " + dir + "/inv.png " + page + " 40 40 1000 400 --extend white";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("vips failed");
  return testing::readFile(page);
}

TEST_F(TaggingTest, RealOCRMakesAReceiptSearchable) {
  std::string tesseract = OCRBinary(common::Environment::current().Path);
  ASSERT_FALSE(tesseract.empty()) << "tesseract is not installed";
  catalog::Photo p = add("receipt.png", receipt(tmp.path()));
  catalog::Photo other = add("other.jpg", testing::jpegBytes(64, 48, 9));
  Tagger tagger(ctx, *store, nullptr, TagOptions{}, ocrOnly(tesseract));
  tagger.Tag(ctx, false, p);
  tagger.Tag(ctx, false, other);
  EXPECT_EQ(found("receipt no 48213"), std::vector<std::string>{p.ID});
  EXPECT_EQ(found("48213"), std::vector<std::string>{p.ID});
  // Case and the colon make no difference to the match.
  EXPECT_EQ(found("Total: 12.50"), std::vector<std::string>{p.ID});
  // All three words are on the receipt but not next to each other, so the search works by phrase
  // and finds nothing.
  EXPECT_TRUE(found("market receipt bread").empty());
  auto tags = store->Tags(ctx, p.ID);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].Name, "text detected");
  EXPECT_GE(tags[0].Confidence, 0.5);
  EXPECT_TRUE(store->Tags(ctx, other.ID).empty());
  EXPECT_NE(store->TagRevision(ctx, other.ID, "text"), "");  // recorded though nothing was read
}

TEST_F(TaggingTest, OCRStandInsThatHangOrFloodFailThePhoto) {
  media::Image img(8, 8);
  std::string pidFile = tmp.path() + "/pid";
  // The shell writes its own process id and exec then puts sleep in its place under the same id,
  // so the recorded id is the very process that the timeout must kill.
  std::string hang = program("hang", "echo $$ > " + pidFile + "\nexec sleep 60");
  std::string message =
      testing::errorOf([&] { OCR(ctx, common::systemProcesses(), hang, img, 0.5, std::chrono::milliseconds(300)); });
  EXPECT_EQ(message.rfind(kOCRFailed, 0), 0u) << message;
  // Signal 0 only asks whether the process exists. One that was killed but not yet waited for
  // would still be found, so ESRCH proves both steps were done.
  pid_t pid = std::stoi(testing::readFile(pidFile));
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped, not left running
  EXPECT_EQ(errno, ESRCH);

  // 3145728 bytes are 3 MiB and are refused, while the exact 2 MiB of the next script pass.
  // Neither script reads the image sent to it, and that alone must not count as a failure.
  std::string flood = program("flood", "head -c 3145728 /dev/zero | tr '\\0' a");
  std::string exact = program("exact", "head -c 2097152 /dev/zero | tr '\\0' a");
  std::string fails = program("fails", "cat > /dev/null; exit 3");
  // Prints a word with an invalid byte and then random data. Bad output may yield no text, but it
  // must not raise an error.
  std::string junk = program(
      "junk", "printf '5\\t1\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t90\\t\\377\\001ok\\n'; head -c 4096 /dev/urandom");
  struct Case {
    std::string program, message;
  } cases[] = {
      {flood, std::string(kOCRFailed) + kOCRTooBig},
      {exact, ""},
      {fails, std::string(kOCRFailed) + "exit status 3"},
      {tmp.path() + "/missing",
       std::string(kOCRFailed) + "start " + tmp.path() + "/missing: No such file or directory"},
      {junk, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::errorOf([&] { OCR(ctx, common::systemProcesses(), c.program, img, 0.5); }), c.message)
        << c.program;

  catalog::Photo p = add("a.jpg", testing::jpegBytes(32, 32, 1));
  Tagger tagger(ctx, *store, nullptr, TagOptions{}, ocrOnly(flood));
  EXPECT_EQ(testing::errorOf([&] { tagger.Tag(ctx, false, p); }), "OCR failed: OCR output too big");
  // No revision is recorded after a failure, so the photo stays due and a later pass tries it
  // again.
  EXPECT_EQ(store->TagRevision(ctx, p.ID, "text"), "");
}

TEST_F(TaggingTest, RevisionsSkipPhotosTaggedUnderTheSameSettings) {
  // Each run of the script appends one line to this file, so counting line breaks counts the runs.
  // The file does not exist until the first run.
  std::string calls = tmp.path() + "/calls";
  std::string ocr = program("ocr", "cat > /dev/null; echo run >> " + calls +
                                       "; printf '5\\t1\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t90\\tword\\n'");
  catalog::Photo a = add("a.jpg", testing::jpegBytes(32, 32, 1));
  catalog::Photo b = add("b.jpg", testing::jpegBytes(32, 32, 2));
  auto runs = [&] {
    return fs::exists(calls)
               ? std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(calls)), {}, '\n')
               : 0;
  };
  {
    Tagger tagger(ctx, *store, nullptr, TagOptions{}, ocrOnly(ocr));
    tagger.Tag(ctx, false, a);
    tagger.Tag(ctx, false, a);  // current: not even read
    EXPECT_EQ(tagger.decodes(), 1);
    EXPECT_EQ(runs(), 1);
    tagger.Tag(ctx, false, b);
    // The forced call runs although the photo is current. The count goes from 1 to 3: once for b
    // and once more for a.
    tagger.Tag(ctx, true, a);
    EXPECT_EQ(runs(), 3);
  }
  TagOptions changed;
  // The label limit has no bearing on OCR, but the revision covers all options together, so both
  // photos are due again and the count rises from 3 to 5.
  changed.MaxLabels = 9;
  Tagger tagger(ctx, *store, nullptr, changed, ocrOnly(ocr));
  tagger.Tag(ctx, false, a);
  tagger.Tag(ctx, false, b);
  EXPECT_EQ(runs(), 5);
  EXPECT_EQ(store->TagRevision(ctx, a.ID, "text"), tagRevision(changed));

  // A file changed since import fails every source, and keeps the old revision.
  testing::writeBytes(pics + "/a.jpg", testing::jpegBytes(32, 32, 7));
  EXPECT_EQ(testing::errorOf([&] { tagger.Tag(ctx, true, a); }), kOriginalChanged);
}

TEST_F(TaggingTest, APassReadsEachDuePhotoOnceAndCountsEveryReadyOne) {
  std::string ocr = program("ocr", "cat > /dev/null; printf '5\\t1\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t90\\tword\\n'");
  std::vector<catalog::Photo> photos;
  for (int i = 0; i < 4; ++i) photos.push_back(add("p" + std::to_string(i) + ".jpg", testing::jpegBytes(32, 32, i)));
  // Changes only the copy in this list, not the stored row. TagAll skips the photo, which is why
  // the total is 3 and not 4.
  photos[1].Status = catalog::photo_status::Unreadable;
  testing::writeBytes(pics + "/p3.jpg", testing::jpegBytes(32, 32, 9));  // changed since import
  Tagger tagger(ctx, *store, nullptr, TagOptions{}, ocrOnly(ocr));
  catalog::Job job;
  int reports = 0;
  TagAll(ctx, tagger, photos, false, job, [&] { ++reports; });
  EXPECT_EQ(job.Total, 3);
  // A failed photo counts as processed too, so Processed reaches Total while Failed tells how many
  // went wrong.
  EXPECT_EQ(job.Processed, 3);
  EXPECT_EQ(job.Failed, 1);
  // The failure of one photo does not stop the pass: its name and reason go into the detail.
  EXPECT_EQ(job.Detail, "p3.jpg: " + std::string(kOriginalChanged));
  EXPECT_EQ(reports, 4);
  EXPECT_EQ(found("word").size(), 2u);
  EXPECT_EQ(tagger.decodes(), 3);  // p3 failed its read beside p2 and once more in Tag

  // Photos that are current still count as processed, although nothing is read for them.
  catalog::Job again;
  TagAll(ctx, tagger, {photos[0], photos[2]}, false, again, [] {});
  EXPECT_EQ(again.Processed, 2);
  EXPECT_EQ(again.Detail, "Tags updated");
  EXPECT_EQ(tagger.decodes(), 3);  // nothing due: nothing read

  std::stop_source stop;
  // The stop is requested before the pass begins, so it must throw before the first photo, even
  // though the forced pass makes all ready photos due.
  stop.request_stop();
  catalog::Job cancelled;
  EXPECT_THROW(TagAll(Context(stop.get_token()), tagger, photos, true, cancelled, [] {}), common::Cancelled);
  EXPECT_EQ(cancelled.Processed, 0);
}

TEST_F(TaggingTest, FourSourcesDecodeThePhotoOnce) {
  auto encoder = testing::openTestEncoder(ctx);
  std::string ocr = program("ocr", "cat > /dev/null");
  catalog::Photo p = add("astronaut.png", testing::readFile(std::string(ONDALUX_SHARED_DIR) + "/photos/astronaut.png"));
  TagProviders providers{kRuntime, kFace, kAnimal, ocr, &common::systemProcesses()};
  TagOptions options;
  // The low classification threshold makes it likely that labels pass, so the cap of 3 has
  // something to cut and the list is not empty.
  options.MaxLabels = 3;
  options.Classification = 0.05;
  {
    Tagger tagger(ctx, *store, encoder, options, providers);
    tagger.Tag(ctx, false, p);
    EXPECT_EQ(tagger.decodes(), 1);
  }
  std::map<std::string, std::vector<std::string>> bySource;
  for (const auto& t : store->Tags(ctx, p.ID)) bySource[t.Source].push_back(t.Name);
  // A detected face gives one "face" tag for its box and the photo gets a single "has face" beside
  // it.
  EXPECT_EQ(bySource["face"], (std::vector<std::string>{"face", "has face"}));
  EXPECT_LE(bySource["classification"].size(), 3u);
  EXPECT_FALSE(bySource["classification"].empty());
  for (const char* source : {"classification", "animal", "face", "text"})
    EXPECT_NE(store->TagRevision(ctx, p.ID, source), "") << source;
  // The classification revision also carries the encoder's space, so switching to another encoder
  // makes the photo due again even with the same options.
  EXPECT_EQ(store->TagRevision(ctx, p.ID, "classification"), tagRevision(options) + encoder->Space());
  encoder->Close();
}

// A photo larger than the working copy: OCR gets the very rendition it got from the full photo,
// and the face detector finds the same faces from the copy as from the full photo.
TEST_F(TaggingTest, DetectorsAndOCRReadOneWorkingCopyOfALargePhoto) {
  media::Image small =
      media::Decode(testing::readFile(std::string(ONDALUX_SHARED_DIR) + "/photos/astronaut.png"), "a.png").Image;
  media::Image large = media::Resize(small, 3000, 2400, media::Kernel::CatmullRom);
  std::vector<unsigned char> rgb;
  // Decoded pixels take 4 bytes each, while the JPEG helper wants 3, so the fourth byte of each
  // pixel is left out.
  for (size_t i = 0; i < large.Pixels.size(); i += 4) rgb.insert(rgb.end(), &large.Pixels[i], &large.Pixels[i] + 3);
  ASSERT_GT(std::max(large.Width, large.Height), kWorkingSide);
  catalog::Photo p = add("large.jpg", testing::rgbJpeg(rgb, 3000, 2400));
  std::string seen = tmp.path() + "/seen.jpg";
  // The script saves what it receives on its input, which lets the test compare the OCR image byte
  // for byte.
  std::string ocr = program("ocr", "cat > '" + seen + "'");
  TagProviders providers{kRuntime, kFace, "", ocr, &common::systemProcesses()};
  {
    Tagger tagger(ctx, *store, nullptr, TagOptions{}, providers);
    tagger.Tag(ctx, false, p);
    EXPECT_EQ(tagger.decodes(), 1);
  }
  media::Image full = Original(ctx, p).Image;
  EXPECT_EQ(testing::readFile(seen), media::Preview(full, kOCRSide));

  auto face = vision::OpenDetector("face", kFace, kRuntime);
  // Runs the same detector on the full photo with the default face threshold, the one the Tagger
  // used, so both lists should hold the same faces.
  std::vector<vision::Detection> direct = face->Run(ctx, full, TagOptions{}.Face);
  face->Close();
  std::vector<catalog::Tag> boxes;
  for (const auto& t : store->Tags(ctx, p.ID))
    if (t.Name == "face") boxes.push_back(t);
  ASSERT_FALSE(direct.empty());
  ASSERT_EQ(boxes.size(), direct.size());
  // The two lists may come in different orders, so both are sorted by the first box value before
  // faces are compared pair by pair.
  std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) { return a.Box[0] < b.Box[0]; });
  std::sort(direct.begin(), direct.end(), [](const auto& a, const auto& b) { return a.Box[0] < b.Box[0]; });
  // The copy is a scaled version of the photo, so the results are close but not identical, hence
  // the small tolerances.
  for (size_t i = 0; i < direct.size(); ++i) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(boxes[i].Box[k], direct[i].Box[k], 0.005) << i << " " << k;
    EXPECT_NEAR(boxes[i].Confidence, direct[i].Score, 0.02) << i;
  }
}

TEST_F(TaggingTest, MissingOrForeignProvidersAreAbsent) {
  // The fields are runtime, face model, animal model, OCR program and processes. Each model sits
  // in the other's place here, and a file that does not fit its role counts as absent. With no
  // provider left the constructor throws.
  TagProviders foreign{kRuntime, kAnimal, kFace, "", &common::systemProcesses()};  // swapped files
  EXPECT_EQ(testing::errorOf([&] { Tagger(ctx, *store, nullptr, TagOptions{}, foreign); }), kNoTagProvider);
  TagProviders missing{kRuntime, tmp.path() + "/yunet.onnx", "", "", &common::systemProcesses()};
  EXPECT_EQ(testing::errorOf([&] { Tagger(ctx, *store, nullptr, TagOptions{}, missing); }), kNoTagProvider);
  TagOptions bad;
  bad.Face = 2;
  // There is no provider here either, yet the threshold message comes back, so the options are
  // checked before the providers are looked at.
  EXPECT_EQ(testing::errorOf([&] { Tagger(ctx, *store, nullptr, bad, TagProviders{}); }), kBadTagThresholds);
}

TEST_F(TaggingTest, StoredOptionsReadOverTheDefaults) {
  // Only the face value is stored. The others must keep their defaults, so settings saved with
  // fewer fields can still be read.
  store->Set(ctx, kTagSettingsKey, R"({"face":0.7})");
  TagOptions o = loadTagOptions(ctx, *store);
  TagOptions want;
  want.Face = 0.7;
  EXPECT_EQ(nlohmann::ordered_json(o), nlohmann::ordered_json(want));
  store->Set(ctx, kTagSettingsKey, R"({"face":0.6,"maxLabels":"x"})");
  TagOptions partial;
  // The wrong type of maxLabels makes the call fail, but the face value read before it still
  // reaches the caller through the optional pointer.
  EXPECT_NE(testing::errorOf([&] { loadTagOptions(ctx, *store, &partial); }), "");
  EXPECT_EQ(partial.Face, 0.6);
}

}  // namespace
}  // namespace ondalux::library
