#include "app/operation_types.h"

#include <set>
#include <sstream>

namespace ondalux::app {

namespace {

constexpr bool kSomeBuilds = true;

WireType alias(std::string name, std::string doc, std::string definition) {
  return {std::move(name), std::move(doc), std::move(definition)};
}

WireType record(std::string name, std::string doc, std::vector<WireField> fields, std::string extends = {}) {
  return {std::move(name), std::move(doc), {}, std::move(fields), std::move(extends)};
}

// Wraps DOC into JSDoc lines of at most 100 columns at INDENT.
void writeDoc(std::ostringstream& out, const std::string& doc, const std::string& indent) {
  if (doc.empty()) return;
  std::istringstream words(doc);
  std::vector<std::string> lines(1);
  const size_t width = 100 - indent.size() - 4;
  for (std::string word; words >> word;) {
    if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width) lines.emplace_back();
    if (!lines.back().empty()) lines.back() += ' ';
    lines.back() += word;
  }
  if (lines.size() == 1) {
    out << indent << "/** " << lines[0] << " */\n";
    return;
  }
  out << indent << "/**\n";
  for (const auto& line : lines) out << indent << " * " << line << "\n";
  out << indent << " */\n";
}

}  // namespace

// The types are TypeScript as the page reads them; a record's fields are the keys its C++
// to_json writes (a test compares the two for the records it can build).
const std::vector<WireType>& wireTypes() {
  static const std::vector<WireType> types = {
      alias("JobState", "", "'running' | 'completed' | 'partial' | 'failed' | 'cancelled' | 'interrupted'"),
      record("Job", "",
             {
                 {"id", "string"},
                 {"kind", "string"},
                 {"state", "JobState | string"},
                 {"total", "number"},
                 {"processed", "number"},
                 {"failed", "number"},
                 {"detail", "string"},
                 {"started", "number"},
                 {"ended?", "number"},
             }),
      alias("Sort", "", "'recent' | 'name' | 'distance' | 'captured-newest' | 'captured-oldest'"),
      record(
          "Filter",
          "The photo selection every list view sends: the name filter, tags, sort and page of the grid, and the run scope (\"\" for each without one).",
          {
              {"category", "string"},
              {"album", "string"},
              {"name", "string"},
              {"tags", "string[]"},
              {"allTags", "boolean"},
              {"sort", "Sort"},
              {"offset", "number"},
              {"limit", "number"},
              {"runId", "string"},
              {"outcome", "string"},
              {"runCategory", "string"},
          }),
      alias("Metadata", "", "Record<string, string | number | boolean | null>"),
      record("Photo", "",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"size", "number"},
                 {"status", "string"},
                 {"present", "boolean"},
                 {"category", "string"},
                 {"categoryName", "string"},
                 {"manual", "boolean"},
                 {"metadata", "Metadata"},
                 {"processed", "number"},
                 {"problem?", "string"},
                 {"distance?", "number"},
             }),
      record("Page", "",
             {
                 {"photos", "Photo[]"},
                 {"total", "number"},
             }),
      record("TimelineYear", "The photos of one capture year and the offset of the first of them in the sorted list.",
             {
                 {"year", "string"},
                 {"count", "number"},
                 {"offset", "number"},
             }),
      record(
          "Timeline",
          "The capture years of a filter's photos in the order of its date sort; the photos without a date follow them.",
          {
              {"years", "TimelineYear[]"},
              {"undated", "number"},
              {"undatedOffset", "number"},
          }),
      record("Root", "A source: a folder or a single file the user added.",
             {
                 {"id", "string"},
                 {"path", "string"},
                 {"individual", "boolean"},
                 {"available", "boolean"},
             }),
      record("Album", "",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"count", "number"},
             }),
      record("Example", "",
             {
                 {"id", "string"},
                 {"name", "string"},
             }),
      record("Category", "",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"query", "string"},
                 {"clip", "number"},
                 {"siglip", "number"},
                 {"count", "number"},
                 {"examples", "Example[]"},
             }),
      record("Descriptor", "A row of the supported-model table.",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"dimension", "number"},
                 {"pixels", "number"},
                 {"tokens", "number"},
                 {"cutoff", "number"},
             }),
      record("DownloadProgress", "The saved state of one model's download; sizes in bytes.",
             {
                 {"filename", "string"},
                 {"sha256", "string"},
                 {"bytes", "number"},
                 {"installedBytes", "number"},
                 {"received", "number"},
                 {"required", "number", "Free bytes needed to finish the download and the installation."},
                 {"available", "number", "Free bytes on the models folder's file system."},
             }),
      record("InstalledModel", "A pack found in the models folder.",
             {
                 {"id", "string", "The pack's id, the name of its folder."},
                 {"kind", "string", "The model id its manifest names."},
                 {"bytes", "number"},
             }),
      record("DesktopSearch", "Whether this session can offer photos to the desktop's search, and whether it does.",
             {
                 {"available", "boolean"},
                 {"enabled", "boolean"},
             }),
      record(
          "ModelStatus", "",
          {
              {"models", "Descriptor[]"},
              {"active", "string", "Model id of the active pack; empty when none."},
              {"pack", "string", "Id of the active pack; empty when none."},
              {"error", "string", "Why the remembered pack failed its start-up check."},
              {"configured", "boolean",
               "The build's pack signing key or a publisher key added in Settings is usable, so packs can be verified."},
              {"downloadable", "string[]"},
              {"installed", "InstalledModel[]"},
              {"version", "string"},
              {"ready", "number",
               "Photos ready in a present source, and how many of them have a vector in the active space."},
              {"indexed", "number"},
              {"downloads", "Record<string, DownloadProgress>"},
              {"demo", "string[]",
               "Ids of the installed packs signed with the development key: generated colour packs."},
          }),
      record("Tag", "",
             {
                 {"name", "string"},
                 {"source", "string"},
                 {"confidence", "number"},
                 {"text?", "string"},
                 {"box?", "number[]", "x, y, width and height as fractions of the photo (faces, cats and dogs)."},
             }),
      record("TagOptions", "The tag settings: thresholds 0.05–1, scene labels 1–30, tagging during import.",
             {
                 {"classification", "number"},
                 {"animal", "number"},
                 {"face", "number"},
                 {"text", "number"},
                 {"maxLabels", "number"},
                 {"auto", "boolean"},
             }),
      alias("TagSource", "", "'classification' | 'animal' | 'face' | 'text'"),
      alias("TagSupport", "", "Record<TagSource, boolean>"),
      record("TagSummary", "",
             {
                 {"name", "string"},
                 {"source", "string"},
                 {"count", "number"},
                 {"confidence", "number"},
             }),
      record("TagFacet", "",
             {
                 {"name", "string"},
                 {"count", "number"},
             }),
      alias("TextMode", "", "'ocr' | 'filename'"),
      record("TextMatch", "",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"snippet", "string"},
             }),
      record("TextPage", "",
             {
                 {"matches", "TextMatch[]"},
                 {"total", "number"},
                 {"ocr", "number"},
             }),
      record("DuplicateDecision", "A keep or dismiss decision stored for a duplicate group.",
             {
                 {"action", "'keep' | 'dismiss'"},
                 {"keeper?", "string", "The kept photo; only with \"keep\"."},
             }),
      record("DuplicateGroup", "Near-identical photos found by a duplicate scan.",
             {
                 {"photos", "string[]", "Member ids, ascending; two or more."},
                 {"span", "number", "Largest distance between any two members."},
                 {"key", "string", "Binds a decision to exactly these photos with their current contents."},
                 {"review?", "DuplicateDecision"},
             }),
      record("ComparePhoto", "A photo as the comparison shows it, with the folder that holds its file.",
             {
                 {"photo", "Photo"},
                 {"folder", "string"},
             }),
      record("Match", "One result: a category (or photo) and its distance.",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"distance", "number"},
             }),
      record("Histogram", "How many indexed photos a rule would catch: 40 bins of width 0.05 over the distance.",
             {
                 {"bins", "number[]"},
                 {"included", "number"},
                 {"total", "number"},
             }),
      record("Suggestion", "A nearby category and whether the photo meets its cutoff.",
             {
                 {"cutoff", "number"},
                 {"eligible", "boolean"},
             },
             "Match"),
      alias("TriageQueue", "", "'pending' | 'unmatched' | 'manual' | 'failed' | 'unavailable'"),
      record("TriageCard", "",
             {
                 {"photo", "Photo"},
                 {"state", "TriageQueue"},
                 {"problem", "string"},
                 {"suggestions", "Suggestion[] | null"},
                 {"indexed?", "boolean",
                  "The photo has a vector in the active space: it waits for a categorization, not an index."},
             }),
      record("TriagePage", "",
             {
                 {"cards", "TriageCard[]"},
                 {"counts", "Partial<Record<TriageQueue, number>>"},
                 {"total", "number"},
                 {"offset", "number"},
             }),
      record("CategoryCover", "",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"query", "string"},
                 {"count", "number"},
                 {"matches", "number"},
                 {"cutoff", "number"},
                 {"cover", "string"},
                 {"coverAt", "number"},
             }),
      record("CategoryGallery", "",
             {
                 {"cards", "CategoryCover[]"},
                 {"totalCategories", "number"},
                 {"totalPhotos", "number"},
                 {"matchingPhotos", "number"},
             }),
      record("ScenePoint", "A scene of the Visualize view: photos (cluster) or tag names (nebula) in 3-D.",
             {
                 {"id", "string"},
                 {"label", "string"},
                 {"group", "string"},
                 {"xyz", "[number, number, number]"},
                 {"weight", "number"},
             }),
      record("SceneEdge", "",
             {
                 {"a", "number"},
                 {"b", "number"},
                 {"weight", "number"},
             }),
      record("Scene", "",
             {
                 {"points", "ScenePoint[]"},
                 {"edges", "SceneEdge[]"},
             }),
      record("Terrain", "Photo counts over two camera values; bins and heights are row-major, width × height.",
             {
                 {"width", "number"},
                 {"height", "number"},
                 {"samples", "number"},
                 {"peak", "number"},
                 {"bins", "number[]"},
                 {"heights", "number[]"},
                 {"xRange", "[number, number]"},
                 {"zRange", "[number, number]"},
                 {"cameras", "string[] | null"},
             }),
      record("MapFilter", "",
             {
                 {"categories", "string[]"},
                 {"cameras", "string[]"},
                 {"from", "string"},
                 {"to", "string"},
                 {"tag", "string"},
                 {"hotspots", "boolean"},
             }),
      record("MapPhoto", "",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"category", "string", "The category's name, empty when uncategorized."},
                 {"camera", "string"},
                 {"date", "string"},
                 {"lat", "number"},
                 {"lon", "number"},
             }),
      record("Hotspot", "",
             {
                 {"lat", "number"},
                 {"lon", "number"},
                 {"radius", "number", "Metres."},
                 {"count", "number"},
             }),
      record("PhotoMap", "",
             {
                 {"total", "number"},
                 {"geolocated", "number"},
                 {"photos", "MapPhoto[]"},
                 {"hotspots", "Hotspot[]"},
                 {"cameras", "string[]"},
             }),
      record("Crop", "A region of the reference image in fractions of its size; all zero is the whole image.",
             {
                 {"x", "number"},
                 {"y", "number"},
                 {"w", "number"},
                 {"h", "number"},
             }),
      record("SearchResults", "One page of the current search.",
             {
                 {"id", "string"},
                 {"matches", "Match[]"},
                 {"total", "number", "Matches within the cutoff (after the adaptive cut)."},
                 {"indexed", "number", "Photos ranked."},
                 {"effective?", "number", "Distance of the last match within the cutoff; absent when there is none."},
                 {"default", "number", "The model's default cutoff."},
             }),
      record("HistoryEntry", "A remembered search text.",
             {
                 {"id", "string"},
                 {"text", "string"},
                 {"at", "number"},
             }),
      record("ExportPreview", "What an export will write, shown before the copy starts.",
             {
                 {"destination", "string", "The export folder: the chosen folder joined with \"Ondalux Export\"."},
                 {"total", "number"},
                 {"skipped", "number", "Selected photos that cannot be copied (unavailable or unreadable)."},
                 {"bytes", "number"},
                 {"folders", "Record<string, number>", "Photos per subfolder; the single key \".\" without grouping."},
             }),
      record("CategorizePick", "One batch of staged categorisation sources.",
             {
                 {"id", "string"},
                 {"label", "string", "The path when the batch is one source, else empty."},
                 {"files", "number"},
                 {"folders", "number"},
             }),
      record("RunPreview", "",
             {
                 {"id", "string"},
                 {"total", "number"},
                 {"indexed", "number"},
                 {"unavailable", "number"},
                 {"model", "string"},
                 {"ruleCount", "number"},
                 {"warnings", "string[]"},
                 {"filenames?", "string[]"},
             }),
      record("RunSpec", "",
             {
                 {"id", "string"},
                 {"model", "string"},
                 {"revision", "number"},
                 {"ruleCount", "number"},
                 {"workers", "number"},
                 {"sources", "string[]"},
                 {"warnings", "string[]"},
                 {"started", "number"},
             }),
      record("RunCounts", "",
             {
                 {"pending", "number"},
                 {"categorized", "number"},
                 {"unmatched", "number"},
                 {"manual", "number"},
                 {"failed", "number"},
                 {"skipped", "number"},
             }),
      record("RunCategory", "",
             {
                 {"id", "string"},
                 {"name", "string"},
                 {"count", "number"},
             }),
      record("CategorizeReport", "",
             {
                 {"spec", "RunSpec"},
                 {"job", "Job"},
                 {"counts", "RunCounts"},
                 {"categories", "RunCategory[]"},
                 {"canContinue", "boolean"},
                 {"continuationProblem?", "string"},
             }),
      record("RunIssue", "",
             {
                 {"name", "string"},
                 {"photoId", "string"},
                 {"state", "string"},
                 {"problem", "string"},
             }),
      record("Count", "One labelled count of the statistics; ID names the category of a distribution entry.",
             {
                 {"id?", "string"},
                 {"label", "string"},
                 {"count", "number"},
             }),
      record("Statistics", "",
             {
                 {"total", "number"},
                 {"categorized", "number"},
                 {"uncategorized", "number"},
                 {"categories", "number"},
                 {"tagged", "number"},
                 {"sessions", "number"},
                 {"distribution", "Count[]"},
                 {"tagSources", "Count[]"},
                 {"histogram", "number[]", "Twenty bins of match distances from 1.10 to 1.50."},
                 {"mean", "number | null"},
                 {"median", "number | null"},
                 {"recent", "Job[]"},
             }),
      record("TransferResult",
             "What a library import wrote: photo entries, how many were not found, and the first names.",
             {
                 {"photos", "number"},
                 {"missing", "number"},
                 {"unresolved", "string[] | null"},
             }),
  };
  return types;
}

const std::vector<OperationSignature>& operationSignatures() {
  static const std::vector<OperationSignature> signatures = {
      {"AddExample", {{"categoryId", "string"}}, "null"},
      {"AddPackKey", {{"key", "string"}}, "null"},
      {"Albums", {}, "Album[] | null"},
      {"Assign", {{"photoId", "string"}, {"categoryId", "string"}}, "null"},
      {"AssignMany", {{"photoIds", "string[]"}, {"categoryId", "string"}}, "null"},
      {"AssignUncategorized", {{"photoId", "string"}, {"categoryId", "string"}}, "null"},
      {"Backup", {}, "string | null"},
      {"Browse", {{"filter", "Filter"}}, "Page"},
      {"Cancel", {}, "null"},
      {"CancelCategorize", {{"runId", "string"}}, "boolean"},
      {"Categories", {}, "Category[] | null"},
      {"CategorizeIssues",
       {{"runId", "string"}, {"kind", "'failed' | 'skipped'"}, {"offset", "number"}},
       "RunIssue[] | null"},
      {"CategorizeReport", {{"runId", "string"}}, "CategorizeReport"},
      {"CategorizeRuns", {}, "Job[] | null"},
      {"CategoryGallery",
       {{"query", "string"}, {"sort", "string"}, {"tags", "string[]"}, {"allTags", "boolean"}},
       "CategoryGallery"},
      {"CheckOriginal", {{"photoId", "string"}}, "string"},
      {"ChooseCategorizeSources", {{"kind", "'folder' | 'files'"}}, "CategorizePick | null"},
      {"ChooseFiles", {}, "Job | null"},
      {"ChooseFolder", {}, "Job | null"},
      {"ClearLibrary", {}, "null"},
      {"ClearTags", {}, "null"},
      {"Cluster", {{"filter", "{ category: string }"}}, "Scene"},
      {"ComparePhotos", {{"ids", "[string, string]"}}, "ComparePhoto[]"},
      {"ContinueCategorize", {{"runId", "string"}, {"action", "'resume' | 'retry' | 'retry-skipped'"}}, "Job"},
      {"CopyExport", {}, "Job"},
      {"DeleteAlbum", {{"albumId", "string"}}, "null"},
      {"DeleteCategories", {{"categoryIds", "string[]"}}, "null"},
      {"DeleteCategory", {{"categoryId", "string"}}, "null"},
      {"DeleteHistory", {{"entryId", "string"}}, "null"},
      {"DesktopSearch", {}, "DesktopSearch"},
      {"Detail", {{"photoId", "string"}}, "{ photo: Photo; tags: Tag[] | null; folder: string }"},
      {"DownloadModel", {{"modelId", "string"}}, "Job"},
      {"Duplicates", {{"filter", "Pick<Filter, 'category'>"}, {"preset", "number"}}, "DuplicateGroup[] | null"},
      {"ExportCategories", {{"siglip", "boolean"}}, "null"},
      {"ExportLibrary", {}, "string | null"},
      {"ForgetSource", {{"sourceId", "string"}}, "null"},
      {"History", {}, "HistoryEntry[] | null"},
      {"ImportCategories", {{"siglip", "boolean"}}, "number"},
      {"ImportLibrary", {}, "TransferResult"},
      {"ImportModel", {}, "Job | null"},
      {"InstallDemoModel", {}, "Job", kSomeBuilds},
      {"Jobs", {}, "Job[] | null"},
      {"LaunchPhoto", {}, "string | null"},
      {"LocateOriginal", {{"photoId", "string"}}, "null"},
      {"MatchPreview", {{"category", "Category"}}, "Histogram"},
      {"Models", {}, "ModelStatus"},
      {"Nebula", {{"sources", "string[]"}, {"minPhotos", "number"}, {"minShared", "number"}}, "Scene"},
      {"PackKeys", {}, "string[] | null"},
      {"PhotoMap", {{"filter", "MapFilter"}}, "PhotoMap"},
      {"PreviewCategorize",
       {{"pickIds", "string[]"}, {"sourceIds", "string[]"}, {"albumIds", "string[]"}},
       "RunPreview"},
      {"PreviewExport",
       {{"filter", "Filter"}, {"ids", "string[] | null"}, {"group", "boolean"}},
       "ExportPreview | null"},
      {"Reference", {}, "string"},
      {"Reindex", {}, "Job"},
      {"Relink", {{"sourceId", "string"}}, "Job"},
      {"RemoveAlbumPhoto", {{"albumId", "string"}, {"photoId", "string"}}, "null"},
      {"RemoveCategorizePick", {{"pickId", "string"}}, "null"},
      {"RemoveExample", {{"exampleId", "string"}}, "null"},
      {"RemoveModel", {{"packId", "string"}}, "null"},
      {"RemovePackKey", {{"key", "string"}}, "null"},
      {"ReorderCategories", {{"ids", "string[]"}}, "null"},
      {"Rescan", {{"sourceId", "string"}}, "Job"},
      {"ResetCategories", {}, "null"},
      {"Resume", {{"jobId", "string"}}, "Job"},
      {"Reveal", {{"photoId", "string"}}, "null"},
      {"ReviewDuplicate",
       {{"key", "string"}, {"photoIds", "string[]"}, {"action", "'keep' | 'dismiss'"}, {"keeper", "string"}},
       "null"},
      {"SaveAlbum", {{"name", "string"}, {"filter", "Filter"}, {"ids", "string[] | null"}}, "string"},
      {"SaveCategory", {{"category", "Category"}}, "string"},
      {"SaveNotices", {}, "null"},
      {"SaveSearchCategory",
       {{"searchId", "string"}, {"name", "string"}, {"description", "string"}, {"cutoff", "number"}},
       "string"},
      {"SaveTagOptions", {{"options", "TagOptions"}}, "null"},
      {"Search",
       {{"text", "string"}, {"useReference", "boolean"}, {"crop", "Crop"}, {"filter", "Pick<Filter, 'category'>"}},
       "SearchResults"},
      {"SearchAlbum",
       {{"searchId", "string"}, {"name", "string"}, {"cutoff", "number"}, {"adaptive", "boolean"}},
       "string"},
      {"SearchPage",
       {{"searchId", "string"}, {"cutoff", "number"}, {"adaptive", "boolean"}, {"offset", "number"}},
       "SearchResults"},
      {"SearchText", {{"query", "string"}, {"mode", "TextMode"}, {"filter", "Partial<Filter>"}}, "TextPage"},
      {"SetDesktopSearch", {{"enabled", "boolean"}}, "null"},
      {"Sources", {}, "Root[] | null"},
      {"StartCategorize", {{"previewId", "string"}, {"workers", "number"}}, "Job"},
      {"Stats", {}, "Statistics"},
      {"Suggestions", {{"photoId", "string"}}, "Match[] | null"},
      {"TagFacets",
       {{"filter", "Partial<Filter>"}, {"categorizedOnly", "boolean"}, {"query", "string"}},
       "TagFacet[] | null"},
      {"TagLibrary", {{"force", "boolean"}}, "Job"},
      {"TagOptions", {}, "TagOptions"},
      {"TagSummary", {}, "TagSummary[] | null"},
      {"TagSupport", {}, "TagSupport"},
      {"Terrain", {{"x", "string"}, {"z", "string"}, {"width", "number"}}, "Terrain"},
      {"Timeline", {{"filter", "Filter"}}, "Timeline"},
      {"Triage", {{"filter", "Filter"}, {"queue", "string"}, {"focus", "string"}}, "TriagePage"},
      {"Undo", {}, "null"},
      {"UndoDuplicate", {{"key", "string"}}, "null"},
      {"UndoTriageAssignment", {{"photoId", "string"}}, "null"},
      {"UseModel", {{"packId", "string"}}, "Job"},
  };
  return signatures;
}

const WireType* findWireType(const std::string& name) {
  for (const auto& type : wireTypes())
    if (type.Name == name) return &type;
  return nullptr;
}

std::vector<WireField> allFields(const WireType& record) {
  std::vector<WireField> fields;
  if (const WireType* base = record.Extends.empty() ? nullptr : findWireType(record.Extends)) fields = allFields(*base);
  fields.insert(fields.end(), record.Fields.begin(), record.Fields.end());
  return fields;
}

std::string typeScriptModule(const std::vector<std::string>& registered) {
  std::ostringstream out;
  out << "// Written by the build from the service's operation table (ondalux_list_operations).\n"
         "// Do not edit; do not commit.\n\n"
         "export const operations = [\n";
  for (const auto& name : registered) out << "  '" << name << "',\n";
  out << "] as const;\n\n"
         "export type Operation = (typeof operations)[number];\n";

  for (const auto& type : wireTypes()) {
    out << "\n";
    writeDoc(out, type.Doc, "");
    if (!type.Alias.empty()) {
      out << "export type " << type.Name << " = " << type.Alias << ";\n";
      continue;
    }
    out << "export interface " << type.Name;
    if (!type.Extends.empty()) out << " extends " << type.Extends;
    out << " {\n";
    for (const auto& field : type.Fields) {
      writeDoc(out, field.Doc, "  ");
      out << "  " << field.Name << ": " << field.Type << ";\n";
    }
    out << "}\n";
  }

  out << "\n/** The operations only some builds register: the features built on them ask first. */\n"
         "export type OptionalOperation =";
  bool any = false;
  for (const auto& signature : operationSignatures())
    if (signature.SomeBuilds) {
      out << (any ? " | '" : " '") << signature.Name << "'";
      any = true;
    }
  out << (any ? ";\n" : " never;\n");

  out << "\n/** Every operation's positional arguments and its result. */\n"
         "export interface OperationSignatures {\n";
  for (const auto& signature : operationSignatures()) {
    out << "  " << signature.Name << ": { args: [";
    for (size_t i = 0; i < signature.Args.size(); ++i)
      out << (i ? ", " : "") << signature.Args[i].Name << ": " << signature.Args[i].Type;
    out << "]; result: " << signature.Result << " };\n";
  }
  out << "}\n";
  return out.str();
}

}  // namespace ondalux::app
