// The newt user interface. newt keeps one global screen and is not thread-safe, so one SnackUI
// is open at a time (a second raises RuntimeError) and every drawing step holds the screen's
// lock. It draws in the thread that uses it, boxes attached to subjects in the thread that
// changes the subject; only a bar change put off for its turn is drawn by the screen's own
// thread when that turn comes, so that a box never stays on an old value while the program is
// silent. A window-size change only sets a flag, and the next call redraws. Any error while
// drawing finishes the screen, so the terminal is back in its normal mode before the error
// reaches the caller.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "VEMO/UI/ui.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/utils/clock.hpp"

struct newtComponent_struct;
struct grid_s;

namespace VEMO::UI {

inline constexpr const char* DISPLAY_TOO_SMALL =
    "Display to small (at least 24 lines by 40 columns needed)";  // (sic)

// How often a bar that moves on its way (not at either end) is drawn at most: a copy reports
// tens of thousands of states, and a terminal shows a few frames a second to a person.
inline constexpr std::chrono::milliseconds BAR_REDRAW_INTERVAL{100};

class SnackMessageBox;

class SnackUI : public UI {
 public:
  // Opens the screen. RuntimeError without a terminal, for a terminal below 40x24 (after the
  // screen was finished again) and while another SnackUI is open.
  SnackUI();
  ~SnackUI() override;
  std::string className() const override { return "SnackUI"; }

  // Also draws the bars whose latest change waits for its turn.
  void refresh() override;
  int getWidth() override;
  int getHeight() override;
  // Finishes the screen; again is harmless.
  void exit() override;
  bool isOpen() const { return open_; }
  void drawRootText(int x = 1, int y = 1, const vemocommon::Value& text = "") override;
  void showError(const vemocommon::Value& text, const DialogOptions& options = {}) override;
  void showMessage(const vemocommon::Value& text, const DialogOptions& options = {}) override;
  std::shared_ptr<ProgressBox> createProgressBox(const BoxOptions& options = {}) override;
  std::shared_ptr<ProgressBox> createCopyProgressBox(const BoxOptions& options = {}) override;
  std::shared_ptr<DualProgressBox> createDualProgressBox(const BoxOptions& options = {}) override;
  std::shared_ptr<DualProgressBox> createCopyDualProgressBox(
      const BoxOptions& options = {}) override;
  std::shared_ptr<MessageBox> createMessageBox(const BoxOptions& options = {}) override;
  std::shared_ptr<MessageBox> getMessageBox() override;
  std::optional<std::string> getValue(const vemocommon::Value& defaultValue = "",
                                      bool password = false, const vemocommon::Value& text = "",
                                      const DialogOptions& options = {}) override;
  std::optional<std::vector<std::string>> getSelection(const vemocommon::List& entries,
                                                       bool radio = false,
                                                       const vemocommon::Value& text = "",
                                                       const DialogOptions& options = {}) override;
  bool getValues(vemocommon::List& entries, const vemocommon::Value& text = "",
                 const DialogOptions& options = {}) override;
  bool yesno(const vemocommon::Value& text, const DialogOptions& options = {}) override;

  // Held for every drawing step, by whichever thread draws.
  static std::recursive_mutex& screenLock();

  // Runs `fn` as every drawing operation runs: a pending window-size change is applied first; on
  // any error the screen is finished and the error logged with its trace, then raised again.
  template <typename F>
  auto guarded(F&& fn) -> decltype(fn()) {
    std::lock_guard<std::recursive_mutex> screen(screenLock());
    try {
      applyResize();
      return fn();
    } catch (...) {
      failed();
      throw;
    }
  }

 private:
  void applyResize();
  void failed();
  // The bar changes still waiting to be drawn, before the screen is refreshed or a dialog opens.
  void drawWaitingBars();
  // The waiting bar changes whose turn has come (screen lock held); how long until the next
  // one's turn, none when no change waits.
  static std::optional<std::chrono::nanoseconds> drawDueBars();
  void showText(const vemocommon::Value& text, const std::string& title,
                const DialogOptions& options);
  bool open_ = false;
  std::shared_ptr<MessageBox> messageBox_;
};

class SnackMessageBox : public virtual MessageBox, public Util::Message::ProgressObserver {
 public:
  SnackMessageBox(SnackUI& ui, int width = 0, int height = 0, const std::string& title = "Title",
                  const vemocommon::Value& text = "");
  ~SnackMessageBox() override;
  std::string className() const override { return "SnackMessageBox"; }
  void show(double seconds = 0) override;
  void hide() override;
  void setText(const vemocommon::Value& text) override;
  void addText(const vemocommon::Value& text) override;
  void messageChanged(Util::Message::Subject& subject, const std::string& message) override;

  bool visible() const { return visible_; }
  const std::string& text() const { return text_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int textHeight() const { return textHeight_; }
  // The steps each bar is set to (upper bar first), and the steps the screen shows of them: a
  // bar moving on its way is drawn at most once per BAR_REDRAW_INTERVAL, at either end at once.
  std::vector<int64_t> scaleSteps() const;
  std::vector<int64_t> drawnSteps() const;

 protected:
  // For the boxes with bars: the text area `textLines` lower, then `bars` scales below it.
  struct Layout {
    int textLines;
    std::vector<int64_t> bars;
  };
  SnackMessageBox(SnackUI& ui, int width, int height, const std::string& title,
                  const vemocommon::Value& text, const Layout& layout);
  // Sets a bar and draws the change (now, or when its turn comes); nothing when the screen would
  // not change.
  void setScale(std::size_t bar, int64_t steps);
  SnackUI& ui_;

 private:
  friend class SnackUI;
  void build(const std::string& text, const Layout& layout);
  void showUnguarded(double seconds);
  std::string title_;
  std::string text_;
  int width_ = 0, height_ = 0, textHeight_ = 0;
  bool visible_ = false;
  newtComponent_struct* form_ = nullptr;
  newtComponent_struct* textbox_ = nullptr;
  std::vector<newtComponent_struct*> scales_;
  std::vector<int64_t> totals_, steps_, drawn_;
  vemocommon::utils::Clock::MonoTime drawnAt_{};
  grid_s* grid_ = nullptr;
  unsigned generation_ = 0;
  unsigned placed_ = 0;
};

class SnackProgressBox : public SnackMessageBox, public virtual ProgressBox {
 public:
  SnackProgressBox(SnackUI& ui, int width = 0, int height = 0, int64_t total = 100,
                   const std::string& title = "Title", const vemocommon::Value& text = "");
  std::string className() const override { return "SnackProgressBox"; }
  void setState(int64_t state) override;
  std::optional<int64_t> getState() const override { return state_; }
  int64_t total() const { return total_; }
  double factor() const { return factor_; }
  void endChanged(Util::Message::Subject& subject, int64_t end) override;
  void progressChanged(Util::Message::Subject& subject, int64_t state, double percent,
                       double timeSpend, int64_t timeLeft, int64_t speed) override;
  using SnackMessageBox::messageChanged;

 private:
  int64_t total_;
  int64_t state_ = -1;
  double factor_ = 1;
};

class SnackCopyProgressBox : public SnackProgressBox, public CopyProgressBox {
 public:
  using SnackProgressBox::SnackProgressBox;
  std::string className() const override { return "SnackCopyProgressBox"; }
  void messageChanged(Util::Message::Subject& subject, const std::string& message) override;
};

class SnackDualProgressBox : public SnackMessageBox, public virtual DualProgressBox {
 public:
  SnackDualProgressBox(SnackUI& ui, int width = 0, int height = 0, int64_t total = 100,
                       const std::string& title = "Title", const vemocommon::Value& text = "");
  std::string className() const override { return "SnackDualProgressBox"; }
  void setOverallProgressSubject(Util::Message::ProgressSubject& subject) override;
  void setCurrentProgressSubject(Util::Message::ProgressSubject& subject) override;
  void setOverallState(int64_t state) override;
  void setCurrentState(int64_t state) override;
  std::optional<int64_t> getState() const override { return overall_.state; }
  int64_t getCurrentState() const { return current_.state; }
  void endChanged(Util::Message::Subject& subject, int64_t end) override;
  void progressChanged(Util::Message::Subject& subject, int64_t state, double percent,
                       double timeSpend, int64_t timeLeft, int64_t speed) override;

 private:
  struct Bar {
    int64_t total;
    int64_t state = -1;
    double factor = 1;
    Util::Message::Subject* subject = nullptr;
  };
  void setBar(Bar& bar, std::size_t scale, int64_t state);
  void endOf(Bar& bar, std::size_t scale, int64_t end);
  Bar current_{100};
  Bar overall_;
};

class SnackCopyDualProgressBox : public SnackDualProgressBox, public CopyDualProgressBox {
 public:
  using SnackDualProgressBox::SnackDualProgressBox;
  std::string className() const override { return "SnackCopyDualProgressBox"; }
  void messageChanged(Util::Message::Subject& subject, const std::string& message) override;
};

}  // namespace VEMO::UI
