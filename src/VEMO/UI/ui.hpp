// The console user interface: modal dialogs and non-modal message and progress boxes for an
// administrator on a text terminal. `UI` and its boxes are the inert variant (neutral answers,
// nothing drawn) for runs without a terminal; `SnackUI` draws with newt (snack_ui.hpp), whose
// library is bound only when a SnackUI is first opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::UI {

class MessageBox {
 public:
  MessageBox() = default;
  MessageBox(const MessageBox&) = delete;
  MessageBox& operator=(const MessageBox&) = delete;
  virtual ~MessageBox() = default;
  virtual std::string className() const { return "MessageBox"; }
  virtual void show(double seconds = 0) { (void)seconds; }
  virtual void hide() {}
  virtual void setText(const vemocommon::Value& text) { (void)text; }
  virtual void addText(const vemocommon::Value& text) { (void)text; }
};

class ProgressBox : public virtual MessageBox {
 public:
  std::string className() const override { return "ProgressBox"; }
  virtual void setState(int64_t state) { (void)state; }
  virtual std::optional<int64_t> getState() const { return std::nullopt; }
};

class CopyProgressBox : public virtual ProgressBox {
 public:
  std::string className() const override { return "CopyProgressBox"; }
};

class DualProgressBox : public virtual MessageBox {
 public:
  std::string className() const override { return "DualProgressBox"; }
  virtual void setOverallProgressSubject(Util::Message::ProgressSubject& subject) { (void)subject; }
  virtual void setCurrentProgressSubject(Util::Message::ProgressSubject& subject) { (void)subject; }
  virtual void setOverallState(int64_t state) { (void)state; }
  virtual void setCurrentState(int64_t state) { (void)state; }
  virtual std::optional<int64_t> getState() const { return std::nullopt; }
};

class CopyDualProgressBox : public virtual DualProgressBox {
 public:
  std::string className() const override { return "CopyDualProgressBox"; }
};

// The box constructors' and factories' size, total, title and text. Widths and heights of 0 or
// less let the box choose.
struct BoxOptions {
  int width = -1;
  int height = -1;
  int64_t total = 100;
  std::optional<std::string> title = std::nullopt;  // none: the factory's default title
  std::string text = {};
};

struct DialogOptions {
  std::optional<std::string> title = std::nullopt;  // none: the dialog's default title
  std::string okLabel = {};                         // empty: "OK" (translated)
  std::string cancelLabel = {};                     // empty: "Cancel" (translated)
  int width = -1;
  int height = -1;
  double seconds = 0;  // showError/showMessage: shown that long without a button
};

// The texts of this interface through the library's message catalogue (domain "vemolib"), in
// the language of the thread's message locale (and LANGUAGE where that locale is not "C"), as
// gettext chooses it; without a catalogue the text comes back as written.
std::string translate(const char* text);
// The directory holding the catalogues ("<language>/LC_MESSAGES/vemolib.mo"), for a program or a
// test that keeps them elsewhere than "vemolib_data/locale" beside the library; the empty text
// goes back to that default. The next text binds the domain to it.
void setCatalogueDirectory(const std::string& directory);

class UI {
 public:
  UI() = default;
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;
  virtual ~UI() = default;
  virtual std::string className() const { return "UI"; }

  // Confidential strings: non-empty texts, kept in order without repetitions, masked in every
  // body text and the root text. The empty text is a ValueError.
  void setConfidentialStrings(const std::vector<vemocommon::Value>& strings);
  void addConfidentialString(const vemocommon::Value& string);
  const std::vector<std::string>& getConfidentialStrings() const { return confidential_; }
  std::string mask(const std::string& text) const;

  virtual void refresh() {}
  virtual int getWidth() { return 0; }
  virtual int getHeight() { return 0; }
  virtual void exit() {}
  virtual void drawRootText(int x = 1, int y = 1, const vemocommon::Value& text = "") {
    (void)x, (void)y, (void)text;
  }
  virtual void showError(const vemocommon::Value& text, const DialogOptions& options = {}) {
    (void)text, (void)options;
  }
  virtual void showMessage(const vemocommon::Value& text, const DialogOptions& options = {}) {
    (void)text, (void)options;
  }
  virtual std::shared_ptr<ProgressBox> createProgressBox(const BoxOptions& options = {});
  virtual std::shared_ptr<ProgressBox> createCopyProgressBox(const BoxOptions& options = {});
  virtual std::shared_ptr<DualProgressBox> createDualProgressBox(const BoxOptions& options = {});
  virtual std::shared_ptr<DualProgressBox> createCopyDualProgressBox(
      const BoxOptions& options = {});
  virtual std::shared_ptr<MessageBox> createMessageBox(const BoxOptions& options = {});
  virtual std::shared_ptr<MessageBox> getMessageBox();
  // The entry's text when confirmed, none when cancelled.
  virtual std::optional<std::string> getValue(const vemocommon::Value& defaultValue = "",
                                              bool password = false,
                                              const vemocommon::Value& text = "",
                                              const DialogOptions& options = {});
  // Entries: maps with "name" and "selected". The names chosen, none when cancelled.
  virtual std::optional<std::vector<std::string>> getSelection(const vemocommon::List& entries,
                                                               bool radio = false,
                                                               const vemocommon::Value& text = "",
                                                               const DialogOptions& options = {});
  // Entries: maps with "name", "value", "hidden", "password", "multivalue"; their values are
  // replaced by what was typed. false when cancelled (the entries then stay as they were).
  virtual bool getValues(vemocommon::List& entries, const vemocommon::Value& text = "",
                         const DialogOptions& options = {});
  virtual bool yesno(const vemocommon::Value& text, const DialogOptions& options = {});

 private:
  std::vector<std::string> confidential_;
};

}  // namespace VEMO::UI
