#pragma once
// The wire types of the operation table: for every operation its positional arguments and
// its result, and the records they carry, all as TypeScript. The build writes them into the
// page's client, so a call the page makes with the wrong arguments, or reads with the wrong
// result, fails its type check instead of failing at run time.

#include <string>
#include <vector>

namespace ondalux::app {

/// A field of a record. NAME ends in "?" when the record may leave the field out.
struct WireField {
  std::string Name;
  std::string Type;
  std::string Doc = {};

  bool optional() const { return !Name.empty() && Name.back() == '?'; }
  /// The JSON key: NAME without the "?".
  std::string key() const { return optional() ? Name.substr(0, Name.size() - 1) : Name; }
};

/// A named type of the wire: an alias when ALIAS is set, else a record of FIELDS that adds
/// them to the fields of EXTENDS (another record, or none).
struct WireType {
  std::string Name;
  std::string Doc;
  std::string Alias;
  std::vector<WireField> Fields = {};
  std::string Extends = {};
};

struct OperationArgument {
  std::string Name;
  std::string Type;
};

struct OperationSignature {
  std::string Name;
  std::vector<OperationArgument> Args;
  /// "null" for operations without a result.
  std::string Result;
  /// Registered only by some builds; the page asks whether it exists before offering it.
  bool SomeBuilds = false;
};

/// The wire's named types, in the order the page's client declares them.
const std::vector<WireType>& wireTypes();

/// One signature for every operation any build registers, by name.
const std::vector<OperationSignature>& operationSignatures();

/// The record named NAME, or nullptr.
const WireType* findWireType(const std::string& name);

/// Every field of RECORD, those of the records it extends first.
std::vector<WireField> allFields(const WireType& record);

/// The TypeScript module the page imports: the REGISTERED names, the wire types and the
/// signatures of every operation.
std::string typeScriptModule(const std::vector<std::string>& registered);

}  // namespace ondalux::app
