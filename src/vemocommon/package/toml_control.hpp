// The current form of a package's control data: control.toml with changelog.txt beside it.
// toml++ reads; our own emitter writes, so the layout stays as packagers expect (tables
// Package, Product, ProductProperty, ProductDependency; multi-line texts and arrays).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/package/control_data.hpp"

namespace vemocommon::package {

// A TOML multi-line basic string holding `text` so that every text reads back unchanged:
// backslashes are doubled, a third double quote in a row and trailing quotes are escaped, and
// control characters other than tab and line feed are written as escapes.
std::string multiline_string(std::string_view text);

// Validated and completed package dependencies (condition "=" when a version has none).
List create_package_dependencies(const Value& dependencies);
std::vector<objects::ProductDependency> create_product_dependencies(
    const std::string& product_id, const std::string& product_version,
    const std::string& package_version, const Value& dependencies);
std::vector<objects::ProductProperty> create_product_properties(const std::string& product_id,
                                                                const std::string& product_version,
                                                                const std::string& package_version,
                                                                const Value& properties);
// The product of a whole parsed document.
objects::Product create_product(const Map& document);

Map dictify_product(const objects::Product& product);
List dictify_product_properties(const std::vector<objects::ProductProperty>& properties);
List dictify_product_dependencies(const std::vector<objects::ProductDependency>& dependencies);

// A TOML document as plain maps and lists; ValueError naming line and column when malformed.
Map read_toml_document(std::string_view text, const std::filesystem::path& file);

// Reads control.toml (and the changelog of its [changelog] table).
ControlData read_control_toml(const std::filesystem::path& file);
// The same from the text of such a file (`file` names it in messages).
ControlData read_control_toml_text(std::string_view text, const std::filesystem::path& file);
// The text of control.toml for the data.
std::string control_toml_text(const ControlData& data);
// Writes changelog.txt (when the product's changelog is set) and then control.toml; nothing is
// written when building the text fails.
void write_control_toml(const ControlData& data, const std::filesystem::path& file);

}  // namespace vemocommon::package
