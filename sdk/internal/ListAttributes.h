#pragma once
// An attribute set over a fixed list of attributes whose values live in an object: reading
// asks the object, writing checks the value against the attribute's description and hands it
// to the object, which applies it at once. Used for the property pages of devices.

#include "sdk/MPlatform.h"
#include "sdk/internal/OptionAttributes.h"

#include <functional>
#include <string>
#include <vector>

namespace kv::media {

class ListAttributes final : public IMAttributes {
 public:
  // Current value of an attribute (empty: not set, the default applies).
  using Getter = std::function<std::string(const std::string& name)>;
  // Applies a checked value; a refusal leaves the object as it was.
  using Setter = std::function<MResult(const std::string& name, const std::string& value)>;

  ListAttributes(std::vector<AttributeInfo> list, Getter get, Setter set);

  MResult AttributesInfoGetCount(int& count) override;
  MResult AttributesInfoGetByIndex(int index, std::string& name) override;
  MResult AttributesInfoGet(const std::string& name, int kind, std::string& text) override;
  MResult AttributesHave(const std::string& name, bool& has, std::string& value) override;
  MResult AttributesStringSet(const std::string& name, const std::string& value) override;
  MResult AttributesStringGet(const std::string& name, std::string& value) override;
  MResult AttributesBoolGet(const std::string& name, bool& value) override;

  // The check AttributesStringSet makes before the value reaches the object: a listed value
  // for "option_fixed", true or false for "bool", a number for "int" and "double", and the
  // libraries' own parsing for a library option.
  static MResult Check(const AttributeInfo& info, const std::string& value);

 private:
  const AttributeInfo* find(const std::string& name) const;

  std::vector<AttributeInfo> list_;
  Getter get_;
  Setter set_;
};

}  // namespace kv::media
