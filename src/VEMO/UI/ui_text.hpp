// The text and size rules of the console user interface, kept apart from the drawing so that
// they can be checked without a terminal: masking of confidential strings, the message box's
// line rules, the copy boxes' time left and the sizes the dialogs choose for themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::UI {

inline constexpr std::string_view CONFIDENTIAL_REPLACEMENT = "*** confidential ***";

// Each confidential string, in list order, replaced by the replacement text.
std::string maskConfidential(std::string text, const std::vector<std::string>& confidential);

// Line feeds plus one.
int textLineCount(std::string_view text);

// What a message box keeps of `text`: a line holding carriage returns keeps only its latest
// state (a tool rewriting its progress line), and only the last `textHeight` lines stay.
std::string messageBoxText(std::string_view text, int textHeight);

// "[MM:SS ETA] " for the seconds left (negative counts as nothing left).
std::string etaPrefix(int64_t timeLeft);

// A dialog's size after the "0 or less means choose" rules.
struct DialogSize {
  int width = 0;
  int height = 0;
};

DialogSize messageDialogSize(int screenWidth, int width, int height, std::string_view text);
DialogSize yesnoDialogSize(int screenWidth, int width, int height, std::string_view text);

struct ValueDialogLayout {
  int width = 0;
  int height = 0;      // 0: no height chosen or given (no text)
  int textHeight = 0;  // 0: no text part
};
ValueDialogLayout valueDialogLayout(int screenWidth, int screenHeight, int width, int height,
                                    std::string_view text);

struct SelectionLayout {
  int width = 0;
  int height = 0;
  int entriesHeight = 0;
  int textHeight = 0;  // 0: no text part
};
SelectionLayout selectionLayout(int screenWidth, int screenHeight, int width, int height,
                                int entries, std::string_view text);

struct ValuesLayout {
  int width = 0;
  int height = 0;
  int textHeight = 0;  // the text box is shown only above 0
  int labelWidth = 0;
  int entryWidth = 0;
};
ValuesLayout valuesLayout(int screenWidth, int screenHeight, int width, int height,
                          const std::vector<std::string>& names, std::string_view text);

// What a form entry's typed text becomes: the text, or for a multi-value entry holding a comma
// the list of its comma-separated parts, each stripped.
vemocommon::Value typedEntryValue(const std::string& typed, bool multivalue);
// An entry value as the form shows it: a list of texts joined by ", ".
std::string entryValueText(const vemocommon::Value& value);

}  // namespace VEMO::UI
