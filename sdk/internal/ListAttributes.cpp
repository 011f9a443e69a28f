/*
 * Serves a fixed attribute list whose values live elsewhere: names and descriptions come from the
 * list, while values are read through the getter and written through the setter. Each by-name call
 * looks the name up first and fails on an unknown one. A write is looked up, then checked, then
 * handed to the setter, so a refused value never reaches it. An empty string from the getter means
 * unset, which the reads turn into the default text or into a false `has`.
 */
#include "sdk/internal/ListAttributes.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace kv::media {

ListAttributes::ListAttributes(std::vector<AttributeInfo> list, Getter get, Setter set)
    : list_(std::move(list)), get_(std::move(get)), set_(std::move(set)) {}

const AttributeInfo* ListAttributes::find(const std::string& name) const {
  return findAttribute(list_, name);
}

MResult ListAttributes::AttributesInfoGetCount(int& count) {
  count = static_cast<int>(list_.size());
  return MResult::Ok();
}

MResult ListAttributes::AttributesInfoGetByIndex(int index, std::string& name) {
  if (index < 0 || index >= static_cast<int>(list_.size()))
    return MResult::Fail("attribute index " + std::to_string(index) + " out of range");
  name = list_[index].name;
  return MResult::Ok();
}

MResult ListAttributes::AttributesInfoGet(const std::string& name, int kind, std::string& text) {
  text.clear();
  const AttributeInfo* a = find(name);
  if (!a) return MResult::Fail("unknown attribute '" + name + "'");
  return attributeInfoText(*a, kind, text);
}

// A known attribute that is unset succeeds with `has` false and an empty value; unlike
// AttributesStringGet, the default is not filled in.
MResult ListAttributes::AttributesHave(const std::string& name, bool& has, std::string& value) {
  value.clear();
  has = false;
  if (!find(name)) return MResult::Fail("unknown attribute '" + name + "'");
  value = get_ ? get_(name) : std::string();
  has = !value.empty();
  return MResult::Ok();
}

MResult ListAttributes::Check(const AttributeInfo& info, const std::string& value) {
  if (info.owner) return validateValue(info, value);
  if (value.empty()) return MResult::Ok();
  auto bad = [&](const std::string& why) {
    return MResult::Fail("'" + value + "' is not a valid value for '" + info.name + "': " + why);
  };
  if (info.type == "option_fixed") {
    std::vector<std::string> allowed;
    std::stringstream in(info.values);
    // Entries are compared whole and by letter case: with values "a,b", "a" passes while "A" and
    // "a,b" fail.
    for (std::string v; std::getline(in, v, ',');) allowed.push_back(v);
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return bad("not one of " + info.values);
  } else if (info.type == "bool") {
    if (value != "true" && value != "false") return bad("true or false");
  } else if (info.type == "int" || info.type == "double") {
    char* end = nullptr;
    if (info.type == "int") std::strtoll(value.c_str(), &end, 10);
    else std::strtod(value.c_str(), &end);
    // `end` is the first character not parsed: "12x" stops at the "x" and fails, and text without
    // a leading number leaves `end` at the start.
    if (end == value.c_str() || *end != '\0') return bad("not a number");
  }
  return MResult::Ok();
}

MResult ListAttributes::AttributesStringSet(const std::string& name, const std::string& value) {
  const AttributeInfo* a = find(name);
  if (!a) return MResult::Fail("unknown attribute '" + name + "'");
  if (MResult r = Check(*a, value); r.failed()) return r;
  if (!set_) return MResult::Fail("attribute '" + name + "' is read-only");
  return set_(name, value);
}

MResult ListAttributes::AttributesStringGet(const std::string& name, std::string& value) {
  const AttributeInfo* a = find(name);
  if (!a) {
    value.clear();
    return MResult::Fail("unknown attribute '" + name + "'");
  }
  value = get_ ? get_(name) : std::string();
  if (value.empty()) value = a->def;
  return MResult::Ok();
}

MResult ListAttributes::AttributesBoolGet(const std::string& name, bool& value) {
  std::string text;
  if (MResult r = AttributesStringGet(name, text); r.failed()) {
    value = false;
    return r;
  }
  // Only these exact lower-case spellings are true; any other text, a default included, reads as
  // false.
  value = text == "true" || text == "1" || text == "yes" || text == "on";
  return MResult::Ok();
}

}  // namespace kv::media
