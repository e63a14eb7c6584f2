// SPDX-License-Identifier: Apache-2.0
// Drives the real desktop run headless: a timer finds the dialog that the run is waiting on
// and acts on it the way a user would.
#include "app/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QTreeView>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "testing/test_support.h"
#include "testing/workbook_cells.h"

namespace vestara {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::folder_entries;
using testing_support::install_vestara;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchFolder;
using testing_support::workbook_part;
using testing_support::write_file;

const std::string fixtures = VESTARA_SOURCE_DIR "/src/app/testdata/desktop/";

// The launcher the program uses, kept before the tests put a recorder in its place.
const browser_launcher_fn system_browser_launcher = browser_launcher;

void ensure_application() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
            qEnvironmentVariableIsEmpty("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "desktop_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

// Not a check: with VESTARA_SCREENSHOT_DIR set (tools/screenshots.sh, or a test run by hand
// under Xvfb with a window manager), saves the window w as the screen shows it, with the
// window manager's frame and title bar, as <name>.png in that folder.
void save_screenshot(QWidget* w, const char* name) {
    const QString out = qEnvironmentVariable("VESTARA_SCREENSHOT_DIR");
    if (out.isEmpty()) {
        return;
    }
    QTest::qWait(400);
    const std::string command = "import -frame -window " + std::to_string(w->winId()) + " '" +
                                (out + "/" + name + ".png").toStdString() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
}

// One thing the user does in the window the run is waiting on.
struct step {
    std::function<void(QWidget*)> act;
    // Acts again on the window of the step before, which must still be the one waited on,
    // once that step has finished.
    bool same_window = false;
};

struct outcome {
    int status = -100;
    std::size_t steps_taken = 0;
    bool unexpected_window = false;  // a window opened that no step was planned for
    bool stuck = false;              // a planned step found no window to act on
};

void dismiss(QWidget* w) {
    if (auto* dialog = qobject_cast<QDialog*>(w)) {
        dialog->reject();
    } else {
        w->close();
    }
}

bool opened_from(const QWidget* w, const QWidget* owner) {
    for (const QWidget* p = w != nullptr ? w->parentWidget() : nullptr; p != nullptr;
         p = p->parentWidget()) {
        if (p == owner) {
            return true;
        }
    }
    return false;
}

outcome run_desktop(const std::vector<step>& steps) {
    ensure_application();
    outcome out;
    QPointer<QWidget> last;
    int idle_ticks = 0;
    // Steps finished; an action may spin the event loop (and so this timer) before then.
    std::size_t finished = 0;
    QTimer driver;
    driver.setInterval(5);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        const bool fresh = w != nullptr && w->isVisible() && w != last.data();
        const bool planned = out.steps_taken < steps.size();
        // A window that appears while a step is still running is acted on only when that
        // step's window opened it (a confirmation); any other is one the step is closing.
        const bool settled = finished == out.steps_taken || opened_from(w, last.data());
        if (w != nullptr && w->isVisible() && planned &&
            fresh != steps[out.steps_taken].same_window && settled) {
            const auto act = steps[out.steps_taken].act;
            ++out.steps_taken;
            last = w;
            idle_ticks = 0;
            QPointer<QWidget> target(w);
            // Acted on from a fresh event, so that a dialog the action opens in turn is
            // seen by this timer too.
            QTimer::singleShot(0, w, [target, act, &finished] {
                if (target) {
                    act(target);
                }
                ++finished;
            });
            return;
        }
        if (fresh && !planned && settled) {
            out.unexpected_window = true;
            last = w;
            dismiss(w);
            return;
        }
        // A safety net against a run that waits on something no step expects.
        if (++idle_ticks > 4000 && w != nullptr) {
            out.stuck = true;
            idle_ticks = 0;
            dismiss(w);
        }
    });
    driver.start();
    char name[] = "vestara";
    char* argv[] = {name, nullptr};
    out.status = desktop_run(1, argv);
    driver.stop();
    return out;
}

// run_desktop, checking that the run printed nothing on either stream.
outcome run_desktop_silently(const std::vector<step>& steps) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const outcome out = run_desktop(steps);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return out;
}

void expect_completed(const outcome& out, std::size_t planned) {
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.steps_taken, planned);
    EXPECT_FALSE(out.unexpected_window);
    EXPECT_FALSE(out.stuck);
}

// Types the name into the dialog's file-name field and presses Return.
void type_and_accept(QFileDialog* dialog, const std::string& name) {
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    edit->setText(QString::fromStdString(name));
    QTest::keyClick(edit, Qt::Key_Return);
}

// The file dialog w, checked to have the given title and mode; nullptr when w is none.
QFileDialog* as_file_dialog(QWidget* w, const char* title, QFileDialog::AcceptMode mode) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    EXPECT_NE(dialog, nullptr) << w->metaObject()->className();
    if (dialog != nullptr) {
        EXPECT_EQ(dialog->windowTitle(), title);
        EXPECT_EQ(dialog->acceptMode(), mode);
    }
    return dialog;
}

QFileDialog* as_open_dialog(QWidget* w) {
    return as_file_dialog(w, "Select ESOP HTML or MHT File", QFileDialog::AcceptOpen);
}

QFileDialog* as_save_dialog(QWidget* w) {
    return as_file_dialog(w, "Save Output Excel File", QFileDialog::AcceptSave);
}

// A step that answers the open or save dialog: types `name` and accepts it, then runs
// `after`; or, with no name, cancels the dialog.
step answer_file_dialog(QFileDialog* (*as_dialog)(QWidget*), std::optional<std::string> name,
                        std::function<void()> after = {}) {
    return {[as_dialog, name, after](QWidget* w) {
        if (QFileDialog* dialog = as_dialog(w)) {
            if (!name) {
                dialog->reject();
                return;
            }
            type_and_accept(dialog, *name);
            if (after) {
                after();
            }
        }
    }};
}

step open_page(const std::string& path, std::function<void()> after = {}) {
    return answer_file_dialog(as_open_dialog, path, std::move(after));
}

step cancel_open() {
    return answer_file_dialog(as_open_dialog, std::nullopt);
}

step save_as(const std::string& name, std::function<void()> after = {}) {
    return answer_file_dialog(as_save_dialog, name, std::move(after));
}

step cancel_save() {
    return answer_file_dialog(as_save_dialog, std::nullopt);
}

QDialog* as_error_dialog(QWidget* w) {
    EXPECT_EQ(w->objectName(), "dialog");
    EXPECT_EQ(w->windowTitle(), "Parsing Error");
    return qobject_cast<QDialog*>(w);
}

step press(const char* button, bool same_window = false) {
    return {[button](QWidget* w) {
                if (as_error_dialog(w) != nullptr) {
                    auto* b = w->findChild<QPushButton*>(QString::fromUtf8(button));
                    ASSERT_NE(b, nullptr) << button;
                    b->click();
                }
            },
            same_window};
}

step close_request() {
    return {[](QWidget* w) {
        if (as_error_dialog(w) != nullptr) {
            w->close();
        }
    }};
}

// Answers a message box with its button of the given role and records its text.
step answer_box(QMessageBox::Icon icon, QMessageBox::StandardButton button,
                QString* text = nullptr) {
    return {[icon, button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << w->metaObject()->className();
        EXPECT_EQ(box->icon(), icon);
        if (text != nullptr) {
            *text = box->text();
        }
        ASSERT_NE(box->button(button), nullptr);
        box->button(button)->click();
    }};
}

// Nothing of a text area's text is out of reach: what does not fit its width or height is
// there to scroll to.
void expect_nothing_cut(const QTextBrowser* text) {
    const QSizeF needed = text->document()->size();
    const QWidget* view = text->viewport();
    EXPECT_GE(view->width() + text->horizontalScrollBar()->maximum(), int(needed.width()))
        << text->objectName().toStdString();
    EXPECT_GE(view->height() + text->verticalScrollBar()->maximum(), int(needed.height()))
        << text->objectName().toStdString();
    for (const QScrollBar* bar : {text->horizontalScrollBar(), text->verticalScrollBar()}) {
        EXPECT_TRUE(bar->maximum() == 0 || bar->isVisible());
    }
}

// The success box w's text area, checked to be in an information box with a single OK
// button that fits in the free area of its screen; nullptr when it is not.
QTextBrowser* as_success_box(QWidget* w) {
    EXPECT_EQ(w->windowTitle(), "Success");
    EXPECT_EQ(w->parentWidget(), nullptr);
    auto* buttons = w->findChild<QDialogButtonBox*>();
    auto* icon = w->findChild<QLabel*>("success_icon");
    auto* text = w->findChild<QTextBrowser*>("success_text");
    if (buttons == nullptr || icon == nullptr || text == nullptr) {
        ADD_FAILURE() << "not the success box: " << w->metaObject()->className();
        return nullptr;
    }
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok);
    EXPECT_FALSE(icon->pixmap().isNull());
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(w->screen()->availableGeometry().contains(w->frameGeometry()))
        << w->frameGeometry().x() << "," << w->frameGeometry().y() << " "
        << w->frameGeometry().width() << "x" << w->frameGeometry().height();
    expect_nothing_cut(text);
    return text;
}

// The font of a text block's first piece, as the text area shows it.
QFont block_font(const QTextBlock& block) {
    return block.begin().fragment().charFormat().font().resolve(block.document()->defaultFont());
}

// The summary lines (from "Portfolio Summary" on) are set in a fixed-pitch font (the
// system's, where it is one) and never wrap, the lines before them in the box's own font; at
// a size the screen has room for, the box is wide enough for the longest summary line.
void expect_summary_in_fixed_pitch(const QTextBrowser* text) {
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QTextDocument* document = text->document();
    bool in_summary = false;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        in_summary = in_summary || block.text().startsWith("Portfolio Summary");
        if (block.text().isEmpty()) {
            continue;
        }
        const QFont font = block_font(block);
        const QFontInfo info(font);
        EXPECT_EQ(info.fixedPitch(), in_summary) << block.text().toStdString();
        if (in_summary) {
            if (QFontInfo(fixed).fixedPitch()) {
                EXPECT_EQ(font.family(), fixed.family());
            }
            EXPECT_TRUE(block.blockFormat().nonBreakableLines());
            EXPECT_EQ(block.layout()->lineCount(), 1);
        }
    }
    EXPECT_TRUE(in_summary);
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
}

// Records the success box's text as the user reads it, one line per line, and closes the
// box with OK.
step success_box(QString* text) {
    return {[text](QWidget* w) {
        QTextBrowser* area = as_success_box(w);
        ASSERT_NE(area, nullptr);
        *text = area->toPlainText();
        expect_summary_in_fixed_pitch(area);
        w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }};
}

const std::string complete_summary =
    "Portfolio Summary (@ $12.50/share):\n"
    "  Vested   (available for sale): 1,200 shares  = $15,000\n"
    "  Unvested (future vests):        1,300 shares  = $16,250\n"
    "  Total:                          2,500 shares  = $31,250";

class DesktopRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_application();
        launched().clear();
        browser_launcher = [](const std::string& url) { launched().push_back(url); };
    }
    static std::vector<std::string>& launched() {
        static std::vector<std::string> urls;
        return urls;
    }
    ScratchFolder scratch{"vestara-desktop"};
    const fs::path dir = scratch.path;
};

TEST_F(DesktopRun, CancelAtFirstDialogEndsAtOnceAndWritesNothing) {
    const outcome out = run_desktop_silently({{[](QWidget* w) {
        QFileDialog* dialog = as_open_dialog(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(
            dialog->nameFilters(),
            QStringList({"Web files (*.html *.htm *.mht *.mhtml)", "HTML files (*.html *.htm)",
                         "MHT files (*.mht *.mhtml)", "All files (*)"}));
        EXPECT_EQ(dialog->selectedNameFilter(), "Web files (*.html *.htm *.mht *.mhtml)");
        EXPECT_EQ(dialog->parentWidget(), nullptr);
        dialog->reject();
    }}});
    expect_completed(out, 1);
    EXPECT_TRUE(folder_entries(dir).empty());
}

// The whole path: two incomplete pages, each answered with "Pick a different file", then a
// complete page saved under a typed name without an extension.
TEST_F(DesktopRun, RetryTwiceThenSaveWritesBothFilesAndShowsTheSummary) {
    QPointer<QWidget> first_dialog;
    QString success;
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[&first_dialog](QWidget* w) {
            first_dialog = w;
            ASSERT_NE(as_error_dialog(w), nullptr);
            w->findChild<QPushButton*>("btn_retry")->click();
        }},
        open_page(fixtures + "no_grants.html"),
        {[&first_dialog](QWidget* w) {
            // Each incomplete page gets a dialog of its own; the first one is gone.
            EXPECT_TRUE(first_dialog.isNull());
            ASSERT_NE(as_error_dialog(w), nullptr);
            w->findChild<QPushButton*>("btn_retry")->click();
        }},
        open_page(fixtures + "complete.html"),
        {[this](QWidget* w) {
            QFileDialog* dialog = as_save_dialog(w);
            ASSERT_NE(dialog, nullptr);
            EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
            EXPECT_EQ(dialog->defaultSuffix(), "xlsx");
            EXPECT_EQ(dialog->nameFilters(),
                      QStringList({"Excel files (*.xlsx)", "All files (*)"}));
            EXPECT_EQ(dialog->selectedNameFilter(), "Excel files (*.xlsx)");
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            type_and_accept(dialog, (dir / "report").string());
        }},
        success_box(&success),
    };
    const outcome out = run_desktop_silently(steps);
    expect_completed(out, steps.size());
    EXPECT_EQ(success.toStdString(), "Successfully processed 1 grants.\nSaved to:\n" +
                                         (dir / "report.xlsx").string() + "\n\n" +
                                         complete_summary);
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"report.csv", "report.xlsx"}));
    EXPECT_THAT(read_file(dir / "report.csv"), HasSubstr("Track A"));
}

TEST_F(DesktopRun, ErrorDialogShowsTheGuidanceWithTheLinkAndKeepsItsLayoutOnResize) {
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[](QWidget* w) {
            QDialog* dialog = as_error_dialog(w);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->size(), QSize(600, 350));
            // In the middle of the screen, as far as Qt's allowance for a window frame it
            // cannot know yet (10 px at the side, 40 px for the title) goes, and resizable.
            const QRect screen = dialog->screen()->availableGeometry();
            EXPECT_LE(std::abs(dialog->frameGeometry().center().x() - screen.center().x()), 11);
            EXPECT_LE(std::abs(dialog->frameGeometry().center().y() - screen.center().y()), 41);
            EXPECT_LE(dialog->minimumWidth(), 600);
            EXPECT_LE(dialog->minimumHeight(), 350);
            EXPECT_GT(dialog->maximumWidth(), 2000);
            EXPECT_GT(dialog->maximumHeight(), 2000);
            EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
            // A child of the hidden main window that shows on its own.
            auto* root = qobject_cast<QMainWindow*>(dialog->parentWidget());
            ASSERT_NE(root, nullptr);
            EXPECT_FALSE(root->isVisible());
            EXPECT_TRUE(dialog->isWindow());

            auto* text = dialog->findChild<QTextBrowser*>("text_widget");
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->toPlainText().toStdString(), guidance_text());
            EXPECT_TRUE(text->isReadOnly());
            EXPECT_EQ(text->frameShape(), QFrame::NoFrame);
            EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            EXPECT_EQ(text->lineWrapMode(), QTextEdit::WidgetWidth);
            EXPECT_EQ(text->font().family(), "Arial");
            EXPECT_EQ(text->font().pointSize(), 11);
            EXPECT_EQ(text->palette().color(QPalette::Base),
                      dialog->palette().color(QPalette::Window));

            // The link is the address on line 5, blue and underlined; the text around it
            // is plain.
            const QString url = QString::fromStdString(portal_url);
            const QTextBlock line5 = text->document()->findBlockByNumber(4);
            EXPECT_EQ(line5.text(), "1. Navigate to: " + url);
            const int start = line5.position() + line5.text().indexOf(url);
            const auto format_at = [&](int position) {
                QTextCursor c(text->document());
                c.setPosition(position + 1);  // the format of the character before
                return c.charFormat();
            };
            for (int p : {start, start + int(url.size()) - 1}) {
                const QTextCharFormat f = format_at(p);
                EXPECT_TRUE(f.isAnchor());
                EXPECT_EQ(f.anchorHref(), url);
                EXPECT_EQ(f.foreground().color(), QColor("blue"));
                EXPECT_TRUE(f.fontUnderline());
            }
            for (int p : {start - 1, start + int(url.size())}) {
                const QTextCharFormat f = format_at(p);
                EXPECT_FALSE(f.isAnchor()) << p;
                EXPECT_FALSE(f.fontUnderline()) << p;
            }

            auto* retry = dialog->findChild<QPushButton*>("btn_retry");
            auto* exit = dialog->findChild<QPushButton*>("btn_exit");
            ASSERT_NE(retry, nullptr);
            ASSERT_NE(exit, nullptr);
            EXPECT_EQ(retry->text(), "Pick a different file");
            EXPECT_EQ(exit->text(), "Exit");
            EXPECT_EQ(retry->font().family(), "Arial");
            EXPECT_EQ(exit->font().family(), "Arial");
            EXPECT_EQ(retry->font().pointSize(), 10);
            EXPECT_EQ(exit->font().pointSize(), 10);
            EXPECT_TRUE(retry->font().bold());
            EXPECT_FALSE(exit->font().bold());
            EXPECT_LT(retry->geometry().right(), exit->geometry().left());
            // The style's space between label and frame on each side of a label.
            for (const QPushButton* b : {retry, exit}) {
                const QStyle* style = b->style();
                const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b) +
                                   style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
                EXPECT_GE(b->width(),
                          QFontMetrics(b->font()).horizontalAdvance(b->text()) + 2 * margin)
                    << b->text().toStdString();
            }

            // Text 10 px from the edges; buttons centred, 10 px above the bottom; the text
            // takes every change of size.
            auto* buttons = dialog->findChild<QWidget*>("button_frame");
            ASSERT_NE(buttons, nullptr);
            for (QSize size : {QSize(600, 350), QSize(900, 500), dialog->minimumSize()}) {
                dialog->resize(size);
                dialog->layout()->activate();
                const QRect t = text->geometry();
                const QRect b = buttons->geometry();
                EXPECT_EQ(t.left(), 10) << size.width();
                EXPECT_EQ(t.top(), 10);
                EXPECT_EQ(t.width(), size.width() - 20);
                EXPECT_LE(std::abs(b.center().x() - size.width() / 2), 1) << size.width();
                EXPECT_EQ(b.bottom(), size.height() - 1 - 10);
                EXPECT_EQ(b.top() - t.bottom() - 1, 20);
                EXPECT_EQ(b.height(), buttons->sizeHint().height());
                EXPECT_EQ(retry->geometry().left(), 10);
                EXPECT_EQ(exit->geometry().left() - retry->geometry().right() - 1, 20);
            }
            dialog->findChild<QPushButton*>("btn_exit")->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
}

// At its smallest the error dialog still shows all of the guidance text and both buttons;
// it cannot be made smaller than that.
TEST_F(DesktopRun, ErrorDialogAtItsMinimumShowsAllOfItsText) {
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[](QWidget* w) {
            ASSERT_NE(as_error_dialog(w), nullptr);
            w->resize(200, 100);
            w->layout()->activate();
            EXPECT_EQ(w->size(), w->minimumSize());
            auto* text = w->findChild<QTextBrowser*>("text_widget");
            ASSERT_NE(text, nullptr);
            const QSizeF needed = text->document()->size();
            EXPECT_LE(needed.height(), text->viewport()->height());
            EXPECT_LE(needed.width(), text->viewport()->width());
            EXPECT_EQ(text->verticalScrollBar()->value(), 0);
            for (const char* name : {"btn_retry", "btn_exit"}) {
                const auto* b = w->findChild<QPushButton*>(name);
                const QRect shown(b->mapTo(w, QPoint(0, 0)), b->size());
                EXPECT_TRUE(w->rect().contains(shown)) << name;
            }
            w->findChild<QPushButton*>("btn_exit")->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
}

// Types a key as the user does: to the window that has the keyboard, which hands it to the
// widget with the focus.
void type_key(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window->windowHandle(), key, modifiers);
}

// Where the keyboard is in the error dialog: a button by name, or "link" when the text
// area has it with the link shown selected.
std::string focus_stop(const QWidget* dialog) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || focus->window() != dialog) {
        return "outside the dialog";
    }
    if (auto* text = qobject_cast<QTextBrowser*>(focus)) {
        return text->textCursor().selectedText().toStdString() == portal_url
                   ? "link"
                   : "text area, no link shown";
    }
    return focus->objectName().toStdString();
}

TEST_F(DesktopRun, ErrorDialogTabGoesRoundTheButtonsAndTheLink) {
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[](QWidget* w) {
            ASSERT_TRUE(QTest::qWaitForWindowActive(w));
            EXPECT_EQ(focus_stop(w), "btn_retry");
            EXPECT_TRUE(w->findChild<QPushButton*>("btn_retry")->isDefault());
            std::vector<std::string> stops;
            std::vector<std::string> names;  // the text area's accessible name at each stop
            auto* text = w->findChild<QTextBrowser*>("text_widget");
            for (int i = 0; i < 4; ++i) {
                type_key(w, Qt::Key_Tab);
                stops.push_back(focus_stop(w));
                names.push_back(text->accessibleName().toStdString());
                if (i == 1) {
                    save_screenshot(w, "desktop-error-dialog-link-focus");
                }
            }
            EXPECT_EQ(stops,
                      (std::vector<std::string>{"btn_exit", "link", "btn_retry", "btn_exit"}));
            const std::string area = "Steps to save the page again";
            EXPECT_EQ(names, (std::vector<std::string>{area, "Link: " + portal_url, area, area}));
            stops.clear();
            for (int i = 0; i < 3; ++i) {
                type_key(w, Qt::Key_Tab, Qt::ShiftModifier);
                stops.push_back(focus_stop(w));
            }
            EXPECT_EQ(stops, (std::vector<std::string>{"btn_retry", "link", "btn_exit"}));
            EXPECT_TRUE(launched().empty());
            w->findChild<QPushButton*>("btn_exit")->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
}

struct key_case {
    const char* name;
    std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
    bool retry;  // else exit
};

// Return and keypad Enter press the button that has the focus, Escape is "Exit".
TEST_F(DesktopRun, ErrorDialogKeysPressTheFocusedButton) {
    const auto tab = std::make_pair(Qt::Key_Tab, Qt::KeyboardModifiers{});
    const auto ret = std::make_pair(Qt::Key_Return, Qt::KeyboardModifiers{});
    const auto enter = std::make_pair(Qt::Key_Enter, Qt::KeyboardModifiers{Qt::KeypadModifier});
    for (const key_case& c : {
             key_case{"Return at the start", {ret}, true},
             key_case{"keypad Enter at the start", {enter}, true},
             key_case{"Return on Exit", {tab, ret}, false},
             key_case{"keypad Enter on Exit", {tab, enter}, false},
             key_case{"Return once round", {tab, tab, tab, ret}, true},
             key_case{"Escape", {{Qt::Key_Escape, {}}}, false},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<step> steps = {
            open_page(fixtures + "incomplete.html"),
            {[&c](QWidget* w) {
                ASSERT_TRUE(QTest::qWaitForWindowActive(w));
                for (const auto& [key, modifiers] : c.keys) {
                    type_key(w, key, modifiers);
                }
            }},
        };
        // "Pick a different file" opens the file dialog again; "Exit" ends the run.
        if (c.retry) {
            steps.push_back(cancel_open());
        }
        expect_completed(run_desktop(steps), steps.size());
        EXPECT_TRUE(launched().empty());
    }
}

// The link's menu item "Copy Link Location", its text without the accelerator mark.
// Picks "Copy Link Location" from the open popup menu and checks that the address is then
// on the clipboard.
void copy_link_from_open_menu() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* copy = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text().remove(QLatin1Char('&')) == "Copy Link Location") {
            copy = action;
            break;
        }
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEnabled());
    copy->trigger();
    menu->close();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), portal_url);
}

// The link from the keyboard: reached by Tab, opened by Return and Enter (the dialog stays),
// and its menu copies the address.
TEST_F(DesktopRun, LinkOpensFromTheKeyboardAndItsMenuCopiesIt) {
    QPointer<QWidget> dialog;
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[&dialog, this](QWidget* w) {
            dialog = w;
            ASSERT_TRUE(QTest::qWaitForWindowActive(w));
            type_key(w, Qt::Key_Tab);
            type_key(w, Qt::Key_Tab);
            ASSERT_EQ(focus_stop(w), "link");
            type_key(w, Qt::Key_Return);
            EXPECT_EQ(launched().size(), 1u);
            type_key(w, Qt::Key_Enter, Qt::KeypadModifier);
            EXPECT_EQ(launched().size(), 2u);
            EXPECT_EQ(focus_stop(w), "link");

            // The menu key (as the window system reports it) opens the link's menu.
            QGuiApplication::clipboard()->clear();
            auto* text = w->findChild<QTextBrowser*>("text_widget");
            QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint(0, 0), QPoint(0, 0));
            QApplication::sendEvent(text, &menu_key);
            copy_link_from_open_menu();
            EXPECT_EQ(launched().size(), 2u);
        }},
        {[&dialog](QWidget* w) {
             EXPECT_EQ(w, dialog.data());
             w->findChild<QPushButton*>("btn_exit")->click();
         },
         true},
    };
    expect_completed(run_desktop(steps), steps.size());
    EXPECT_EQ(launched(), (std::vector<std::string>(2, portal_url)));
}

struct palette_case {
    const char* name;
    QColor window, link, text;
    QColor shown;  // the link's colour
};

// The link keeps "blue" where it reads at 4.5:1 against the dialog, else it takes the
// palette's link colour or, failing that, its text colour; it stays underlined.
TEST_F(DesktopRun, LinkColourReadsOnLightAndDarkPalettes) {
    const QColor blue("blue"), white("#ffffff"), black("#000000");
    const QColor dark("#353535"), dim_link("#2a82da"), light_link("#8ab4f8");
    const QPalette saved = QApplication::palette();
    for (const palette_case& c : {
             palette_case{"light", QColor("#efefef"), dim_link, black, blue},
             palette_case{"grey, blue just reads (4.52:1)", QColor("#bcbcbc"), dim_link, black,
                          blue},
             palette_case{"grey, blue just fails (4.48:1)", QColor("#bbbbbb"), dim_link, black,
                          black},
             palette_case{"dark, link colour too dim (3.1:1)", dark, dim_link, white, white},
             palette_case{"dark, link colour reads (5.8:1)", dark, light_link, white, light_link},
             palette_case{"nothing reads: the text's own colour", QColor("#808080"),
                          QColor("#909090"), QColor("#a0a0a0"), QColor("#a0a0a0")},
         }) {
        SCOPED_TRACE(c.name);
        QPalette palette = saved;
        palette.setColor(QPalette::Window, c.window);
        palette.setColor(QPalette::Link, c.link);
        palette.setColor(QPalette::WindowText, c.text);
        QApplication::setPalette(palette);
        const std::vector<step> steps = {
            open_page(fixtures + "incomplete.html"),
            {[&c](QWidget* w) {
                auto* text = w->findChild<QTextBrowser*>("text_widget");
                ASSERT_NE(text, nullptr);
                EXPECT_EQ(text->palette().color(QPalette::Base), c.window);
                QTextCursor link = text->document()->find(QString::fromStdString(portal_url));
                ASSERT_FALSE(link.isNull());
                link.setPosition(link.selectionStart() + 1);
                EXPECT_EQ(link.charFormat().foreground().color().name(), c.shown.name());
                EXPECT_TRUE(link.charFormat().fontUnderline());
                w->findChild<QPushButton*>("btn_exit")->click();
            }},
        };
        expect_completed(run_desktop(steps), steps.size());
    }
    QApplication::setPalette(saved);
}

struct exit_case {
    const char* name;
    step action;
};

TEST_F(DesktopRun, ExitAndTheCloseRequestEndTheRunAtOnce) {
    for (const exit_case& c :
         {exit_case{"Exit", press("btn_exit")}, exit_case{"close request", close_request()}}) {
        SCOPED_TRACE(c.name);
        const std::vector<step> steps = {open_page(fixtures + "incomplete.html"), c.action};
        // Any further dialog would count as an unexpected window.
        expect_completed(run_desktop(steps), steps.size());
        EXPECT_TRUE(folder_entries(dir).empty());
    }
}

TEST_F(DesktopRun, CancelAtTheSaveDialogWritesNothing) {
    const std::vector<step> steps = {open_page(fixtures + "complete.html"), cancel_save()};
    expect_completed(run_desktop(steps), steps.size());
    EXPECT_TRUE(folder_entries(dir).empty());
}

// The success box from the keyboard: the focus starts on OK, Tab goes to the text and back;
// Ctrl+C copies the message as shown, wherever the focus is, or the part selected in it.
TEST_F(DesktopRun, SuccessBoxCopiesItsMessageFromTheKeyboard) {
    const std::string message = "Successfully processed 1 grants.\nSaved to:\n" +
                                (dir / "report.xlsx").string() + "\n\n" + complete_summary;
    std::vector<std::string> stops, copied;
    const std::vector<step> steps = {
        open_page(fixtures + "complete.html"),
        save_as((dir / "report").string()),
        {[&](QWidget* w) {
            QTextBrowser* text = as_success_box(w);
            ASSERT_NE(text, nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowActive(w));
            const auto copy = [&] {
                QGuiApplication::clipboard()->clear();
                type_key(w, Qt::Key_C, Qt::ControlModifier);
                copied.push_back(QGuiApplication::clipboard()->text().toStdString());
            };
            const auto stop = [&] {
                QWidget* focus = QApplication::focusWidget();
                stops.push_back(focus == nullptr ? "none"
                                : focus == text  ? "text"
                                                 : focus->metaObject()->className());
            };
            stop();
            copy();
            type_key(w, Qt::Key_Tab);
            stop();
            copy();
            // Selected from the keyboard: the end of the text, its last line.
            type_key(w, Qt::Key_End, Qt::ControlModifier);
            type_key(w, Qt::Key_Home, Qt::ShiftModifier);
            copy();
            type_key(w, Qt::Key_Tab);
            stop();
            type_key(w, Qt::Key_Tab, Qt::ShiftModifier);
            stop();
            w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
    EXPECT_EQ(stops, (std::vector<std::string>{"QPushButton", "text", "QPushButton", "text"}));
    EXPECT_EQ(copied, (std::vector<std::string>{message, message,
                                                "  Total:                          2,500 shares  "
                                                "= $31,250"}));
}

// Pointer shape of the text area: the hand, or none of its own (the dialog's shows).
bool hand_pointer(const QWidget* area) {
    return area->testAttribute(Qt::WA_SetCursor) &&
           area->cursor().shape() == Qt::PointingHandCursor;
}

TEST_F(DesktopRun, LinkOpensTheBrowserOnEveryPressWithTheHandPointerAndTheDialogStays) {
    QPointer<QWidget> dialog;
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[&dialog, this](QWidget* w) {
            dialog = w;
            auto* text = w->findChild<QTextBrowser*>("text_widget");
            ASSERT_NE(text, nullptr);
            QWidget* area = text->viewport();
            QTextCursor link = text->document()->find(QString::fromStdString(portal_url));
            ASSERT_FALSE(link.isNull());
            link.setPosition(link.selectionStart() + 5);
            const QPoint on_link = text->cursorRect(link).center();
            const QPoint off_link(area->width() - 5, area->height() - 5);
            // The user reaches the window once it is there.
            ASSERT_TRUE(QTest::qWaitForWindowActive(w));

            QTest::mouseMove(area, on_link);
            EXPECT_TRUE(hand_pointer(area));
            QTest::mouseMove(area, off_link);
            EXPECT_FALSE(area->testAttribute(Qt::WA_SetCursor));
            EXPECT_TRUE(launched().empty());

            // A press opens the address at once, while the button is still held.
            QTest::mouseMove(area, on_link);
            QTest::mousePress(area, Qt::LeftButton, {}, on_link);
            EXPECT_EQ(launched().size(), 1u);
            EXPECT_TRUE(hand_pointer(area));
            // Released away from the link: nothing more opens, the pointer is cleared.
            QTest::mouseMove(area, off_link);
            QTest::mouseRelease(area, Qt::LeftButton, {}, off_link);
            EXPECT_EQ(launched().size(), 1u);
            EXPECT_FALSE(area->testAttribute(Qt::WA_SetCursor));

            // Every further press opens it again; the hand stays after each click.
            QTest::mouseMove(area, on_link);
            QTest::mouseClick(area, Qt::LeftButton, {}, on_link);
            EXPECT_TRUE(hand_pointer(area));
            QTest::mouseClick(area, Qt::LeftButton, {}, on_link);
            EXPECT_TRUE(hand_pointer(area));
            EXPECT_EQ(launched().size(), 3u);
            // Both presses of a double click. Sent through the window, as the window system
            // does, so that Qt turns the second press into a double click: press, release,
            // double click, release.
            QTest::mouseDClick(w->windowHandle(), Qt::LeftButton, {}, area->mapTo(w, on_link));
            EXPECT_EQ(launched().size(), 5u);

            // A press away from the link opens nothing. (QTest moves the pointer only on
            // mouseMove, so each place is first moved to, as the user would.)
            QTest::mouseMove(area, off_link);
            QTest::mouseClick(area, Qt::LeftButton, {}, off_link);
            EXPECT_FALSE(area->testAttribute(Qt::WA_SetCursor));

            // The pointer leaving the text area straight from the link clears the hand.
            QTest::mouseMove(area, on_link);
            EXPECT_TRUE(hand_pointer(area));
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(area, &leave);
            EXPECT_FALSE(area->testAttribute(Qt::WA_SetCursor));

            // Nor does another button: it opens the link's menu, which copies the address.
            QGuiApplication::clipboard()->clear();
            QTest::mouseMove(area, on_link);
            QTest::mousePress(w->windowHandle(), Qt::RightButton, {}, area->mapTo(w, on_link));
            copy_link_from_open_menu();
        }},
        {[&dialog](QWidget* w) {
             EXPECT_EQ(w, dialog.data());
             EXPECT_TRUE(w->isVisible());
             EXPECT_EQ(launched(), (std::vector<std::string>(5, portal_url)));
             w->findChild<QPushButton*>("btn_exit")->click();
         },
         true},
    };
    expect_completed(run_desktop(steps), steps.size());
    EXPECT_EQ(launched().size(), 5u);
}

TEST_F(DesktopRun, TypedNameGetsXlsxOnlyWithoutAnExtension) {
    struct name_case {
        std::string typed, workbook, csv;
    };
    for (const name_case& c : {name_case{"book", "book.xlsx", "book.csv"},
                               name_case{"book.data", "book.data", "book.csv"}}) {
        SCOPED_TRACE(c.typed);
        fs::remove_all(dir);
        fs::create_directories(dir);
        QString success;
        const std::vector<step> steps = {open_page(fixtures + "complete.html"),
                                         save_as((dir / c.typed).string()), success_box(&success)};
        expect_completed(run_desktop(steps), steps.size());
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{c.csv, c.workbook}));
        EXPECT_THAT(success.toStdString(), HasSubstr("\nSaved to:\n" + (dir / c.workbook).string() +
                                                     "\n\nPortfolio Summary"));
    }
}

TEST_F(DesktopRun, AnExistingWorkbookIsReplacedOnlyAfterConfirmation) {
    struct overwrite_case {
        QMessageBox::StandardButton answer;
        bool replaced;
    };
    for (const overwrite_case& c :
         {overwrite_case{QMessageBox::No, false}, overwrite_case{QMessageBox::Yes, true}}) {
        SCOPED_TRACE(c.replaced ? "yes" : "no");
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(dir / "out.xlsx", "old");
        QString success;
        std::vector<step> steps = {open_page(fixtures + "complete.html"),
                                   save_as((dir / "out").string()),
                                   answer_box(QMessageBox::Warning, c.answer)};
        // "No" leaves the save dialog open; cancelling it ends the run.
        steps.push_back(c.replaced ? success_box(&success) : cancel_save());
        expect_completed(run_desktop(steps), steps.size());
        if (c.replaced) {
            EXPECT_NE(read_file(dir / "out.xlsx"), "old");
            EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"out.csv", "out.xlsx"}));
            EXPECT_THAT(success.toStdString(), HasSubstr((dir / "out.xlsx").string()));
        } else {
            EXPECT_EQ(read_file(dir / "out.xlsx"), "old");
            EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"out.xlsx"}));
        }
    }
}

TEST_F(DesktopRun, UnreadablePageShowsAnErrorAndAsksForAnotherPage) {
    const fs::path page = dir / "page.html";
    fs::copy_file(fixtures + "complete.html", page);
    QString error;
    // The file goes away after the dialog has accepted it and before the run reads it.
    const std::vector<step> steps = {
        open_page(page.string(), [page] { fs::remove(page); }),
        answer_box(QMessageBox::Critical, QMessageBox::Ok, &error),
        cancel_open(),
    };
    const outcome out = run_desktop_silently(steps);
    expect_completed(out, steps.size());
    EXPECT_THAT(error.toStdString(), HasSubstr(page.string()));
    EXPECT_TRUE(folder_entries(dir).empty());
}

TEST_F(DesktopRun, UnwritableReportShowsAnErrorAndAsksForAnotherName) {
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);
    QString error, success;
    // The folder goes away after the save dialog has accepted the name.
    const std::vector<step> steps = {
        open_page(fixtures + "complete.html"),
        save_as((gone / "out.xlsx").string(), [gone] { fs::remove_all(gone); }),
        answer_box(QMessageBox::Critical, QMessageBox::Ok, &error),
        save_as((dir / "out.xlsx").string()),
        success_box(&success),
    };
    const outcome out = run_desktop_silently(steps);
    expect_completed(out, steps.size());
    EXPECT_THAT(error.toStdString(), HasSubstr((gone / "out.xlsx").string()));
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"out.csv", "out.xlsx"}));
    EXPECT_THAT(success.toStdString(), HasSubstr(complete_summary));
}

// The page itself chosen as the workbook: refused like a report that cannot be written,
// the page left as it was, and another name asked for.
TEST_F(DesktopRun, PageChosenAsTheWorkbookIsRefusedAndKept) {
    const fs::path page = dir / "page.html";
    fs::copy_file(fixtures + "complete.html", page);
    const std::string before = read_file(page);
    QString error, success;
    const std::vector<step> steps = {
        open_page(page.string()),
        save_as(page.string()),
        answer_box(QMessageBox::Warning, QMessageBox::Yes),
        answer_box(QMessageBox::Critical, QMessageBox::Ok, &error),
        save_as((dir / "out.xlsx").string()),
        success_box(&success),
    };
    const outcome out = run_desktop_silently(steps);
    expect_completed(out, steps.size());
    EXPECT_EQ(error.toStdString(),
              "The report could not be written.\n\n" + page.string() + ": is the input page");
    EXPECT_EQ(read_file(page), before);
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"out.csv", "out.xlsx", "page.html"}));
}

// Qt sets the C library's locale from the environment (here as it would under
// LANG=de_DE.UTF-8); a German locale must change nothing in the files or the success text.
TEST_F(DesktopRun, GermanLocaleChangesNothing) {
    const auto run_in = [this](const char* locale, const char* sub) {
        const fs::path out_dir = dir / sub;
        fs::create_directories(out_dir);
        QString success;
        const std::string saved = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, locale);
        const std::vector<step> steps = {open_page(fixtures + "complete.html"),
                                         save_as((out_dir / "out").string()),
                                         success_box(&success)};
        expect_completed(run_desktop(steps), steps.size());
        std::setlocale(LC_ALL, saved.c_str());
        std::string text = success.toStdString();
        const std::size_t at = text.find(out_dir.string());
        if (at != std::string::npos) {
            text.replace(at, out_dir.string().size(), "<folder>");
        }
        return std::vector<std::string>{
            text, read_file(out_dir / "out.csv"),
            workbook_part(out_dir / "out.xlsx", "xl/worksheets/sheet1.xml")};
    };
    {
        const std::string saved = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
            GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
        }
        std::setlocale(LC_ALL, saved.c_str());
    }
    const auto plain = run_in("C.UTF-8", "c");
    const auto german = run_in("de_DE.UTF-8", "de");
    EXPECT_EQ(german, plain);
    EXPECT_THAT(plain[0], HasSubstr(complete_summary));
    EXPECT_FALSE(plain[1].empty());
}

// Both file dialogs open inside the screen's free area, and at a width that shows every
// column of the file list whole unless the screen is too narrow for it.
TEST_F(DesktopRun, FileDialogsFitTheirColumnsAndTheScreen) {
    const auto check = [](QWidget* w, bool lists_pages) {
        auto* view = w->findChild<QTreeView*>("treeView");
        ASSERT_NE(view, nullptr);
        const QRect screen = w->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(w->frameGeometry()))
            << w->frameGeometry().width() << "x" << w->frameGeometry().height();
        const bool columns_whole = view->header()->length() <= view->viewport()->width();
        const bool as_wide_as_allowed = w->width() >= screen.width() - 20;
        EXPECT_TRUE(columns_whole || as_wide_as_allowed)
            << view->header()->length() << " > " << view->viewport()->width();
        if (!lists_pages) {
            return;
        }
        // Size, Type and Date Modified are wide enough for what they show of the pages.
        auto* dialog = qobject_cast<QFileDialog*>(w);
        type_and_accept(dialog, fs::path(fixtures).parent_path().string());
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) > 0; }));
        for (int column = 1; column <= 3; ++column) {
            EXPECT_GE(view->header()->sectionSize(column),
                      static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column))
                << column;
        }
    };
    const std::vector<step> steps = {
        {[&check](QWidget* w) {
            check(w, true);
            type_and_accept(qobject_cast<QFileDialog*>(w), fixtures + "complete.html");
        }},
        {[&check](QWidget* w) {
            check(w, false);
            qobject_cast<QDialog*>(w)->reject();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
}

// A cancel, an error dialog and a success leave the user's home and configuration
// folders as empty as they were: Qt's file dialog history is not kept.
TEST(DesktopRunFiles, NothingIsWrittenButTheReport) {
    // Set before Qt first looks at them in this process.
    const ScratchFolder scratch("vestara-desktop");
    const fs::path& dir = scratch.path;
    const fs::path home = dir / "home";
    const fs::path config = dir / "config";
    const fs::path out = dir / "out";
    for (const fs::path& d : {home, config, out}) {
        fs::create_directories(d);
    }
    const QByteArray saved_home = qgetenv("HOME");
    const QByteArray saved_config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
    ensure_application();
    browser_launcher = [](const std::string&) {};

    const auto expect_untouched = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_TRUE(folder_entries(home).empty());
        EXPECT_TRUE(folder_entries(config).empty());
    };
    const std::vector<step> cancel = {cancel_open()};
    expect_completed(run_desktop(cancel), cancel.size());
    expect_untouched("cancel");

    const std::vector<step> error = {open_page(fixtures + "incomplete.html"), press("btn_exit")};
    expect_completed(run_desktop(error), error.size());
    expect_untouched("error dialog");

    QString success;
    const std::vector<step> done = {open_page(fixtures + "complete.html"),
                                    save_as((out / "report").string()), success_box(&success)};
    expect_completed(run_desktop(done), done.size());
    expect_untouched("success");
    EXPECT_EQ(folder_entries(out), (std::vector<std::string>{"report.csv", "report.xlsx"}));

    qputenv("HOME", saved_home);
    qputenv("XDG_CONFIG_HOME", saved_config);
}

// The real launcher: the browser starts in a session of its own with its standard streams
// on /dev/null, so a pipe on the program's output is closed while the browser still runs
// (as `vestara | cat` would wait otherwise).
TEST(DesktopRunBrowser, StartsDetachedWithNothingOfOurs) {
    const ScratchFolder scratch("vestara-desktop");
    const fs::path& dir = scratch.path;
    const fs::path record = dir / "record.txt";
    const fs::path fake = dir / "xdg-open";
    write_file(fake,
               "#!/bin/sh\n"
               "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "{ echo \"$1\"; echo \"$streams\"; awk '{print $4, $6}' /proc/$$/stat;\n"
               "  echo $$; } > '" +
                   record.string() +
                   ".part'\n"
                   "mv '" +
                   record.string() + ".part' '" + record.string() +
                   "'\n"
                   "exec sleep 30\n");
    fs::permissions(fake, fs::perms::owner_all);
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(dir.string() + ":") + saved_path);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(pipe_ends[1], 1);
    dup2(pipe_ends[1], 2);
    close(pipe_ends[1]);
    system_browser_launcher(portal_url);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    qputenv("PATH", saved_path);

    // The browser has started once the record is there.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) {
        QTest::qWait(10);
    }
    ASSERT_TRUE(fs::exists(record));
    // Nothing holds the pipe: it is at its end at once.
    pollfd end{pipe_ends[0], POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 2000), 1);
    char byte;
    EXPECT_EQ(read(pipe_ends[0], &byte, 1), 0);
    close(pipe_ends[0]);

    std::istringstream lines(read_file(record));
    std::string url, in, out, err, ids, pid;
    std::getline(lines, url);
    std::getline(lines, in);
    std::getline(lines, out);
    std::getline(lines, err);
    std::getline(lines, ids);
    std::getline(lines, pid);
    EXPECT_EQ(url, portal_url);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    long parent = 0, session = 0;
    std::istringstream(ids) >> parent >> session;
    EXPECT_NE(parent, long(getpid()));    // not a child of ours
    EXPECT_NE(session, long(getsid(0)));  // nor in our session
    kill(std::stol(pid), SIGTERM);
}

// With no browser to start, a press on the link shows nothing and prints nothing; the
// dialog stays and "Exit" still ends the run with status 0.
TEST_F(DesktopRun, NoBrowserToStartShowsNothing) {
    browser_launcher = system_browser_launcher;
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(dir.string()));  // an empty folder
    QPointer<QWidget> dialog;
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[&dialog](QWidget* w) {
            dialog = w;
            auto* text = w->findChild<QTextBrowser*>("text_widget");
            ASSERT_NE(text, nullptr);
            QTextCursor link = text->document()->find(QString::fromStdString(portal_url));
            link.setPosition(link.selectionStart() + 5);
            const QPoint on_link = text->cursorRect(link).center();
            QTest::mouseMove(text->viewport(), on_link);
            QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, on_link);
        }},
        {[&dialog](QWidget* w) {
             EXPECT_EQ(w, dialog.data());
             EXPECT_TRUE(w->isVisible());
             w->findChild<QPushButton*>("btn_exit")->click();
         },
         true},
    };
    const outcome out = run_desktop_silently(steps);
    qputenv("PATH", saved_path);
    expect_completed(out, steps.size());
}

// The display, session, Qt and language settings every program a test starts begins from:
// none of the runner's, the language C.UTF-8. A case adds its own on top.
std::map<std::string, std::optional<std::string>> clean_session() {
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM",
          "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME",
          "QT_STYLE_OVERRIDE", "QT_LOGGING_RULES", "QT_SCALE_FACTOR", "QT_FONT_DPI",
          "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "FONTCONFIG_FILE", "LANGUAGE", "LANG"}) {
        env[name] = std::nullopt;
    }
    env["LC_ALL"] = "C.UTF-8";
    return env;
}

// Runs a command in `dir` from a clean session (clean_session) with the given settings on top.
RunResult run_in_session(const std::vector<std::string>& argv, const fs::path& dir,
                         const std::map<std::string, std::optional<std::string>>& env = {}) {
    RunOptions options;
    options.cwd = dir;
    options.env = clean_session();
    for (const auto& [key, value] : env) {
        options.env[key] = value;
    }
    return run_program(argv, options);
}

// What Qt reads once, when it starts (the screens, their scale, the fonts, the language), is
// tried in a process of its own: this program again, running the one test of a suite named
// ...Child. Such suites run only when asked for by name (see main), and skip themselves
// when not started this way.
const char* const own_process_case = "VESTARA_OWN_PROCESS_CASE";

bool in_own_process(const char* name) {
    return qEnvironmentVariable(own_process_case) == QLatin1String(name);
}

std::vector<std::string> own_process_command(const std::string& suite) {
    return {VESTARA_BINARY_DIR "/desktop_test", "--gtest_filter=" + suite + ".*"};
}

RunResult run_in_own_process(const char* name, const std::string& suite,
                             std::map<std::string, std::optional<std::string>> env) {
    env[own_process_case] = name;
    return run_in_session(own_process_command(suite), fs::current_path(), env);
}

void expect_passed_in_own_process(const RunResult& run) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("[  PASSED  ] 1 test.")) << run.out;
}

// A name of 190 letters and underscores, with nowhere to break it between words.
std::string long_name() {
    std::string name;
    while (name.size() < 190) {
        name += "Quarterly_RSU_statement_";
    }
    name.resize(190);
    return name;
}

// On the screen it is given (by the case that starts it), both dialogs open inside the
// screen's free area. Where the screen has room for it, the error dialog shows all of its
// text at its starting size. The success box shows a long unbreakable file name wrapped
// within its width, and the text unchanged.
TEST(DesktopOnOneScreenChild, DialogsFitTheScreen) {
    if (!in_own_process("screen")) {
        GTEST_SKIP() << "run by DesktopScreens.DialogsFitSmallAndScaledScreens";
    }
    ensure_application();
    // The screen as the program sees it, in Qt's pixels: the case's size over its scale.
    const QSize screen_size = QGuiApplication::primaryScreen()->geometry().size();
    ASSERT_EQ(qEnvironmentVariable("VESTARA_SCREEN").toStdString(),
              std::to_string(screen_size.width()) + "x" + std::to_string(screen_size.height()));
    browser_launcher = [](const std::string&) {};
    const ScratchFolder scratch("vestara-desktop");
    const fs::path workbook = scratch.path / (long_name() + ".xlsx");
    const auto inside_screen = [](QWidget* w) {
        const QRect screen = w->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(w->frameGeometry()))
            << w->windowTitle().toStdString() << " " << w->frameGeometry().width() << "x"
            << w->frameGeometry().height() << " on " << screen.width() << "x" << screen.height();
    };
    QString success;
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[&inside_screen](QWidget* w) {
            ASSERT_NE(as_error_dialog(w), nullptr);
            save_screenshot(w, "desktop-error-dialog-on-this-screen");
            inside_screen(w);
            const QSize room = w->screen()->availableGeometry().size() - QSize(20, 50);
            EXPECT_EQ(w->size(), QSize(600, 350).expandedTo(w->minimumSize()).boundedTo(room));
            auto* text = w->findChild<QTextBrowser*>("text_widget");
            if (w->minimumSize().height() < room.height()) {
                EXPECT_LE(text->document()->size().height(), text->viewport()->height());
            }
            // Whatever part of it the window has room for, the text opens at its start,
            // with no scroll bar.
            EXPECT_EQ(text->verticalScrollBar()->value(), 0);
            EXPECT_FALSE(text->verticalScrollBar()->isVisible());
            w->findChild<QPushButton*>("btn_retry")->click();
        }},
        open_page(fixtures + "complete.html"),
        save_as(workbook.string()),
        {[&inside_screen, &success, &workbook](QWidget* w) {
            QTextBrowser* text = as_success_box(w);
            ASSERT_NE(text, nullptr);
            save_screenshot(w, "desktop-success-long-name-on-this-screen");
            inside_screen(w);
            EXPECT_EQ(text->verticalScrollBar()->value(), 0);
            success = text->toPlainText();
            const QTextBlock path = text->document()->findBlockByNumber(2);
            ASSERT_EQ(path.text().toStdString(), workbook.string());
            EXPECT_GT(path.layout()->lineCount(), 1);
            for (int i = 0; i < path.layout()->lineCount(); ++i) {
                EXPECT_LE(path.layout()->lineAt(i).naturalTextWidth(),
                          text->document()->textWidth())
                    << i;
            }
            w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
    EXPECT_EQ(success.toStdString(), "Successfully processed 1 grants.\nSaved to:\n" +
                                         workbook.string() + "\n\n" + complete_summary);
}

struct screen_case {
    const char* name;
    int width, height;
    const char* scale;
    std::optional<std::string> font_dpi;
    const char* seen;  // the screen in Qt's pixels
};

TEST(DesktopScreens, DialogsFitSmallAndScaledScreens) {
    const ScratchFolder scratch("vestara-desktop");
    for (const screen_case& c : {
             screen_case{"1280x720 at x2", 1280, 720, "2", std::nullopt, "640x360"},
             screen_case{"1920x1080 at x2", 1920, 1080, "2", std::nullopt, "960x540"},
             screen_case{"600x300 at x1, smaller than the error dialog", 600, 300, "1",
                         std::nullopt, "600x300"},
             screen_case{"800x480 at x2", 800, 480, "2", std::nullopt, "400x240"},
             screen_case{"1024x600, fonts at 192 dpi", 1024, 600, "1", "192", "512x300"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path config = scratch.path / "screen.json";
        write_file(config, "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": " +
                               std::to_string(c.width) +
                               ", \"height\": " + std::to_string(c.height) +
                               ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
        expect_passed_in_own_process(
            run_in_own_process("screen", "DesktopOnOneScreenChild",
                               {{"QT_QPA_PLATFORM", "offscreen:configfile=" + config.string()},
                                {"QT_SCALE_FACTOR", c.scale},
                                {"QT_FONT_DPI", c.font_dpi},
                                {"VESTARA_SCREEN", c.seen}}));
    }
}

// Qt's own texts as the dialog w shows them: the labels and buttons of a file dialog, or
// the buttons of any other.
std::vector<std::string> qt_texts(QWidget* w) {
    std::vector<std::string> texts;
    for (const char* label : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
        if (auto* l = w->findChild<QLabel*>(label)) {
            texts.push_back(l->text().toStdString());
        }
    }
    for (auto* buttons : w->findChildren<QDialogButtonBox*>()) {
        for (QAbstractButton* b : buttons->buttons()) {
            texts.push_back(b->text().remove(QLatin1Char('&')).toStdString());
        }
    }
    return texts;
}

// With the system's language German (set by the case that starts it), Qt's own texts are
// German and the program's own texts stay as they are.
TEST(DesktopInTheSystemLanguageChild, QtTextsFollowIt) {
    if (!in_own_process("language")) {
        GTEST_SKIP() << "run by DesktopLanguage.QtTextsFollowTheSystemLanguage";
    }
    ensure_application();
    const ScratchFolder scratch("vestara-desktop");
    write_file(scratch.path / "out.xlsx", "old");
    std::vector<std::vector<std::string>> seen;
    QString success;
    const std::vector<step> steps = {
        {[&seen](QWidget* w) {
            QFileDialog* dialog = as_open_dialog(w);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->nameFilters().front(), "Web files (*.html *.htm *.mht *.mhtml)");
            seen.push_back(qt_texts(w));
            save_screenshot(w, "desktop-open-dialog-in-german");
            type_and_accept(dialog, fixtures + "incomplete.html");
        }},
        {[](QWidget* w) {
            ASSERT_NE(as_error_dialog(w), nullptr);
            EXPECT_EQ(w->findChild<QPushButton*>("btn_retry")->text(), "Pick a different file");
            EXPECT_EQ(w->findChild<QPushButton*>("btn_exit")->text(), "Exit");
            EXPECT_EQ(w->findChild<QTextBrowser*>("text_widget")->toPlainText().toStdString(),
                      guidance_text());
            w->findChild<QPushButton*>("btn_retry")->click();
        }},
        open_page(fixtures + "complete.html"),
        {[&seen, &scratch](QWidget* w) {
            ASSERT_NE(as_save_dialog(w), nullptr);
            seen.push_back(qt_texts(w));
            type_and_accept(qobject_cast<QFileDialog*>(w), (scratch.path / "out").string());
        }},
        {[&seen](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            seen.push_back(qt_texts(w));
            seen.back().push_back(box->text().toStdString());
            save_screenshot(w, "desktop-replace-question-in-german");
            box->button(QMessageBox::Yes)->click();
        }},
        {[&seen, &success](QWidget* w) {
            QTextBrowser* text = as_success_box(w);
            ASSERT_NE(text, nullptr);
            seen.push_back(qt_texts(w));
            success = text->toPlainText();
            w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
    using texts = std::vector<std::string>;
    EXPECT_EQ(
        seen,
        (std::vector<texts>{
            {"Suchen in:", "Datei&name:", "Dateien des Typs:", "Öffnen", "Abbrechen"},
            {"Suchen in:", "Datei&name:", "Dateien des Typs:", "Speichern", "Abbrechen"},
            {"Ja", "Nein", "Die Datei out.xlsx existiert bereits.\nSoll sie überschrieben werden?"},
            {"OK"},
        }));
    EXPECT_THAT(success.toStdString(), HasSubstr("Successfully processed 1 grants.\nSaved to:\n"));
}

TEST(DesktopLanguage, QtTextsFollowTheSystemLanguage) {
    if (!fs::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString() +
                    "/qtbase_de.qm")) {
        GTEST_SKIP() << "Qt's German translation is not installed (qt6-translations-l10n)";
    }
    expect_passed_in_own_process(run_in_own_process(
        "language", "DesktopInTheSystemLanguageChild",
        {{"QT_QPA_PLATFORM", "offscreen"}, {"LC_ALL", std::nullopt}, {"LANG", "de_DE.UTF-8"}}));
}

// With a "monospace" alias that names a proportional family (set by the case that starts
// it), the summary is in the family the case expects, and where that is a fixed-pitch one,
// its columns line up: the share counts end at the same place on every line.
TEST(DesktopSummaryFontChild, SummaryColumnsLineUp) {
    if (!in_own_process("font")) {
        GTEST_SKIP() << "run by DesktopSummaryFont.FixedPitchWhateverTheMonospaceAliasSays";
    }
    ensure_application();
    const QFontInfo system(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ASSERT_EQ(system.family(), "Liberation Sans");
    ASSERT_FALSE(system.fixedPitch());
    const QString expected = qEnvironmentVariable("VESTARA_SUMMARY_FAMILY");
    const bool fixed = expected == "Liberation Mono";
    const ScratchFolder scratch("vestara-desktop");
    std::vector<std::string> families;
    std::vector<qreal> ends;  // a share count's end over the width of its characters
    const std::vector<step> steps = {
        open_page(fixtures + "complete.html"),
        save_as((scratch.path / "out").string()),
        {[&](QWidget* w) {
            QTextBrowser* text = as_success_box(w);
            ASSERT_NE(text, nullptr);
            bool in_summary = false;
            for (QTextBlock block = text->document()->begin(); block.isValid();
                 block = block.next()) {
                in_summary = in_summary || block.text().startsWith("Portfolio Summary");
                if (!in_summary) {
                    continue;
                }
                const QFontInfo info(block_font(block));
                families.push_back(info.family().toStdString());
                EXPECT_EQ(info.fixedPitch(), fixed) << block.text().toStdString();
                // Where the line's share count ends, in characters and in pixels.
                const int shares = block.text().indexOf(" shares");
                if (shares >= 0) {
                    const QTextLine line = block.layout()->lineAt(0);
                    ends.push_back(line.cursorToX(shares) / shares / line.cursorToX(1));
                }
            }
            w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
    EXPECT_EQ(families, std::vector<std::string>(4, expected.toStdString()));
    // Every character as wide as the first: the columns line up as on the console.
    ASSERT_EQ(ends.size(), 3u);
    if (fixed) {
        for (const qreal ratio : ends) {
            EXPECT_NEAR(ratio, 1.0, 1e-6);
        }
    }
}

// A font file of this machine, by its file name.
std::optional<fs::path> font_file(const std::string& name) {
    std::error_code error;
    for (fs::recursive_directory_iterator
             it("/usr/share/fonts", fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
        if (it->path().filename() == name) {
            return it->path();
        }
    }
    return std::nullopt;
}

struct font_case {
    const char* name;
    std::vector<std::string> files;  // the fonts installed
    const char* summary_family;
};

// Fonts as the system's configuration gives them, with "monospace" a proportional family:
// the summary takes a fixed-pitch family that is installed, or keeps the system's choice
// when there is none.
TEST(DesktopSummaryFont, FixedPitchWhateverTheMonospaceAliasSays) {
    const ScratchFolder scratch("vestara-desktop");
    int n = 0;
    for (const font_case& c : {
             font_case{"a fixed-pitch family installed",
                       {"LiberationSans-Regular.ttf", "LiberationMono-Regular.ttf"},
                       "Liberation Mono"},
             font_case{"no fixed-pitch family installed",
                       {"LiberationSans-Regular.ttf"},
                       "Liberation Sans"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path fonts = scratch.path / ("fonts" + std::to_string(++n));
        fs::create_directories(fonts);
        for (const std::string& file : c.files) {
            const std::optional<fs::path> found = font_file(file);
            if (!found) {
                GTEST_SKIP() << file << " is not installed (fonts-liberation)";
            }
            fs::copy_file(*found, fonts / file);
        }
        std::string config =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
            "  <dir>" +
            fonts.string() +
            "</dir>\n"
            "  <cachedir>" +
            (fonts / "cache").string() + "</cachedir>\n";
        for (const char* alias : {"monospace", "sans-serif", "serif"}) {
            config += std::string("  <alias binding=\"same\"><family>") + alias +
                      "</family><prefer><family>Liberation Sans</family></prefer></alias>\n";
        }
        config += "</fontconfig>\n";
        write_file(fonts / "fonts.conf", config);
        expect_passed_in_own_process(
            run_in_own_process("font", "DesktopSummaryFontChild",
                               {{"QT_QPA_PLATFORM", "offscreen"},
                                {"FONTCONFIG_FILE", (fonts / "fonts.conf").string()},
                                {"VESTARA_SUMMARY_FAMILY", c.summary_family}}));
    }
}

// Names a stop of the run to the AT-SPI reader on the other end of the standard streams
// (desktop_atspi_reader.py) and waits for its go-ahead, the run's windows answering it
// meanwhile.
void stop_for_reader(const char* stop) {
    std::cout << "ATSPI " << stop << std::endl;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    ASSERT_TRUE(QTest::qWaitFor([&] { return poll(&in, 1, 0) == 1; }, 30000)) << stop;
    std::string line;
    std::getline(std::cin, line);
}

// Both dialogs, held open for the AT-SPI reader (started by the case that starts this) at
// each stop: the error dialog as it opens, with the link reached by Tab, and the focus past
// the link; the success box as it opens.
TEST(DesktopAccessibilityChild, BothDialogs) {
    if (!in_own_process("atspi")) {
        GTEST_SKIP() << "run by DesktopAccessibility.ScreenReadersHearBothDialogs";
    }
    ensure_application();
    browser_launcher = [](const std::string&) {};
    const ScratchFolder scratch("vestara-desktop");
    const std::vector<step> steps = {
        open_page(fixtures + "incomplete.html"),
        {[](QWidget* w) {
            ASSERT_NE(as_error_dialog(w), nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowActive(w));
            stop_for_reader("error dialog");
            // Under X the focus moves once the window system has had its say.
            const auto tab_to = [w](const char* stop) {
                type_key(w, Qt::Key_Tab);
                EXPECT_TRUE(QTest::qWaitFor([&] { return focus_stop(w) == stop; }, 5000))
                    << focus_stop(w) << ", not " << stop;
            };
            tab_to("btn_exit");
            tab_to("link");
            stop_for_reader("link");
            tab_to("btn_retry");
            stop_for_reader("past the link");
            w->findChild<QPushButton*>("btn_retry")->click();
        }},
        open_page(fixtures + "complete.html"),
        save_as((scratch.path / "out").string()),
        {[](QWidget* w) {
            ASSERT_NE(as_success_box(w), nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowActive(w));
            stop_for_reader("success box");
            w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());
}

// The first of the paths that is there, or none.
std::optional<std::string> first_present(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

// The part of the reader's report from "== <stop>" to the next stop.
std::string reader_stop(const std::string& report, const std::string& stop) {
    const std::size_t at = report.find("== " + stop + "\n");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = report.find("\n== ", at + 1);
    return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What a screen reader hears, read through AT-SPI under a virtual X server (the xcb
// platform: Qt's offscreen platform has no accessibility bridge), with a session bus and an
// accessibility bus of the test's own.
TEST(DesktopAccessibility, ScreenReadersHearBothDialogs) {
    const std::optional<std::string> launcher = first_present(
        {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"});
    if (!launcher) {
        GTEST_SKIP() << "at-spi-bus-launcher is not installed (at-spi2-core)";
    }
    if (std::system("command -v xvfb-run > /dev/null && command -v dbus-run-session > /dev/null "
                    "&& /usr/bin/python3 -c 'import pyatspi' 2> /dev/null") != 0) {
        GTEST_SKIP() << "needs xvfb-run, dbus-run-session and python3-pyatspi";
    }
    if (!fs::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() +
                    "/platforms/libqxcb.so")) {
        GTEST_SKIP() << "Qt's xcb platform plugin is not installed";
    }
    const ScratchFolder scratch("vestara-desktop");
    const fs::path runtime = scratch.path / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> command = {
        "/bin/sh",
        "-c",
        "exec \"$0\" \"$@\"",
        "xvfb-run",
        "-a",
        "-s",
        "-screen 0 1280x800x24",
        "dbus-run-session",
        "--",
        "sh",
        "-c",
        "\"$0\" --launch-immediately < /dev/null > /dev/null 2>&1 & launcher=$!\n"
        "/usr/bin/python3 \"$@\"; status=$?\n"
        "kill $launcher\n"
        "exit $status",
        *launcher,
        VESTARA_SOURCE_DIR "/src/app/desktop_atspi_reader.py",
        "desktop_test"};
    for (const std::string& word : own_process_command("DesktopAccessibilityChild")) {
        command.push_back(word);
    }
    // Qt's accessibility bridge, which only this test turns on, keeps some of its objects to
    // the end of the process depending on the order in which the bus answers, and the
    // sanitizer build would count them as leaks. The leak checks of our own desktop code run
    // in the other desktop tests.
    const RunResult o = run_in_session(command, scratch.path,
                                       {{"QT_QPA_PLATFORM", "xcb"},
                                        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                        {"XDG_RUNTIME_DIR", runtime.string()},
                                        {"LSAN_OPTIONS", "detect_leaks=0"},
                                        {own_process_case, "atspi"}});
    // The tree as the reader found it, for the test's log.
    std::cout << o.out;
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("[  PASSED  ] 1 test."));
    const std::string link = "Link: " + portal_url;
    const std::string error_dialog = reader_stop(o.out, "error dialog");
    EXPECT_THAT(error_dialog, HasSubstr("\n  alert 'Parsing Error'"));
    EXPECT_THAT(error_dialog, HasSubstr(" 'Steps to save the page again' "));
    EXPECT_THAT(error_dialog, HasSubstr("push button 'Pick a different file' (focused)"));
    EXPECT_THAT(error_dialog, HasSubstr("push button 'Exit'"));
    // The hidden main window is there under the program's name; no frame is unnamed.
    EXPECT_THAT(error_dialog, HasSubstr("\n  frame 'vestara' (not showing)"));
    EXPECT_THAT(o.out, Not(HasSubstr("frame ''")));
    // The address reaches the screen reader with the focus, as the focused object's name.
    const std::string on_link = reader_stop(o.out, "link");
    EXPECT_THAT(on_link, HasSubstr("focus event: label '" + link + "' (focused)"));
    EXPECT_THAT(on_link, HasSubstr("label '" + link + "' (focused)"));
    const std::string past_link = reader_stop(o.out, "past the link");
    EXPECT_THAT(past_link, HasSubstr("focus event: push button 'Pick a different file'"));
    EXPECT_THAT(past_link, HasSubstr(" 'Steps to save the page again' "));
    EXPECT_THAT(past_link, Not(HasSubstr(link)));
    const std::string success = reader_stop(o.out, "success box");
    EXPECT_THAT(success, HasSubstr("\n  alert 'Success'"));
    EXPECT_THAT(success, HasSubstr(" 'Report summary' "));
    EXPECT_THAT(success, HasSubstr("push button 'OK' (focused)"));
}

// Not a check: with VESTARA_SCREENSHOT_DIR set (tools/screenshots.sh, under Xvfb with a
// window manager) it saves pictures of the dialogs for the documentation.
TEST(DesktopScreenshots, Capture) {
    const QString out = qEnvironmentVariable("VESTARA_SCREENSHOT_DIR");
    if (out.isEmpty()) {
        GTEST_SKIP() << "VESTARA_SCREENSHOT_DIR is not set";
    }
    ensure_application();
    const fs::path work = fs::temp_directory_path() / "vestara-demo";
    fs::remove_all(work);
    fs::create_directories(work);
    for (const char* page : {"complete.html", "incomplete.html", "no_grants.html"}) {
        fs::copy_file(fixtures + page, work / page);
    }
    const auto save = save_screenshot;
    QString success;
    const std::vector<step> steps = {
        {[&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            // Into the folder of the pages, as a user would go there by typing it.
            type_and_accept(dialog, work.string());
            save(w, "desktop-open-dialog");
            type_and_accept(dialog, (work / "incomplete.html").string());
        }},
        {[&](QWidget* w) {
            save(w, "desktop-error-dialog");
            w->resize(440, 420);
            save(w, "desktop-error-dialog-narrow");
            w->resize(820, 300);
            save(w, "desktop-error-dialog-wide");
            w->findChild<QPushButton*>("btn_retry")->click();
        }},
        open_page((work / "complete.html").string()),
        {[&](QWidget* w) {
            save(w, "desktop-save-dialog");
            type_and_accept(qobject_cast<QFileDialog*>(w), (work / "report").string());
        }},
        {[&](QWidget* w) {
            save(w, "desktop-success");
            w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }},
    };
    expect_completed(run_desktop(steps), steps.size());

    // The error dialog under a dark palette, as a dark theme sets it.
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    const QColor window("#353535"), base("#2a2a2a"), text("#ffffff"), accent("#2a82da");
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::Window, window);
        dark.setColor(group, QPalette::Button, window);
        dark.setColor(group, QPalette::Base, base);
        dark.setColor(group, QPalette::AlternateBase, window);
        dark.setColor(group, QPalette::WindowText, text);
        dark.setColor(group, QPalette::ButtonText, text);
        dark.setColor(group, QPalette::Text, text);
        dark.setColor(group, QPalette::Highlight, accent);
        dark.setColor(group, QPalette::HighlightedText, text);
        dark.setColor(group, QPalette::Link, accent);
    }
    QApplication::setPalette(dark);
    const std::vector<step> dark_steps = {
        open_page((work / "incomplete.html").string()),
        {[&](QWidget* w) {
            save(w, "desktop-error-dialog-dark");
            w->findChild<QPushButton*>("btn_exit")->click();
        }},
    };
    expect_completed(run_desktop(dark_steps), dark_steps.size());
    QApplication::setPalette(light);
}

// Whether this machine lets the tests hide a folder in a mount namespace of their own.
bool can_hide_folders() {
    return std::system("unshare -m true > /dev/null 2>&1") == 0;
}

const std::string no_display = "vestara: cannot open a window: no display available\n";

// The command that runs `argv` with the folder `hidden` covered: by `cover`, a folder mounted
// on it in a mount namespace of the run's own, or by an empty one.
std::vector<std::string> with_folder_covered(const std::string& hidden,
                                             const std::optional<fs::path>& cover,
                                             std::vector<std::string> argv) {
    std::vector<std::string> command = {"/bin/sh", "-c", "exec unshare -m sh -c \"$0\" \"$@\""};
    if (cover) {
        command.insert(command.end(), {"mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                                       cover->string(), hidden});
    } else {
        command.insert(command.end(), {"mount -t tmpfs none \"$0\" && exec \"$@\"", hidden});
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

struct environment_case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    // With the Wayland plugin there, and without it.
    int status_with_wayland, status_without_wayland;
};

// The real program without a usable display: a display that cannot be reached ends with
// exactly one line and status 2, whatever the session says about Wayland, whatever the
// display libraries print and whatever Qt's logging rules are; platform support that is not
// installed is a missing desktop facility (the usage line and status 1). Every case runs as
// the machine has Qt's platform plugins and again with the Wayland plugin hidden.
TEST(DesktopRunEnvironment, EndsCleanlyWhenNoWindowCanBeOpened) {
    ensure_application();
    const ScratchFolder scratch("vestara-desktop");
    const fs::path& dir = scratch.path;
    const std::string vestara = VESTARA_BINARY_DIR "/vestara";
    const std::string usage = usage_line() + "\n";
    const std::string platforms =
        QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    const fs::path without_wayland = dir / "platforms";
    fs::create_directories(without_wayland);
    bool wayland_installed = false;
    for (const fs::directory_entry& plugin : fs::directory_iterator(platforms)) {
        if (plugin.path().filename().string().rfind("libqwayland", 0) == 0) {
            wayland_installed = true;
        } else {
            fs::copy_file(plugin.path(), without_wayland / plugin.path().filename());
        }
    }
    const std::optional<std::string> none;
    const std::vector<environment_case> cases = {
        {"nothing set", {}, 2, 2},
        {"unreachable X display", {{"DISPLAY", ":4711"}}, 2, 2},
        {"Wayland session without a runtime folder, X display unreachable",
         {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_SESSION_TYPE", "wayland"}},
         2,
         2},
        {"Wayland session with a runtime folder and no compositor",
         {{"WAYLAND_DISPLAY", "wayland-9"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"XDG_RUNTIME_DIR", dir.string()}},
         2,
         2},
        {"Wayland asked for without a runtime folder", {{"QT_QPA_PLATFORM", "wayland"}}, 2, 1},
        {"Qt's messages switched off",
         {{"QT_LOGGING_RULES", "*=false"}, {"DISPLAY", ":4711"}},
         2,
         2},
        {"platform not installed", {{"QT_QPA_PLATFORM", "no-such-platform"}}, 1, 1},
    };
    struct plugins_case {
        const char* name;
        bool wayland;
        std::optional<fs::path> cover;  // the platform plugins folder as this case has it
    };
    std::vector<plugins_case> plugin_cases = {{"plugins as installed", wayland_installed, none}};
    if (can_hide_folders()) {
        plugin_cases.push_back({"Wayland plugin hidden", false, without_wayland});
    } else {
        std::cout << "[ SKIPPED  ] the Wayland plugin hidden: no mount namespace here\n";
    }
    if (!wayland_installed) {
        std::cout << "[ SKIPPED  ] the Wayland plugin present: qt6-wayland is not installed\n";
    }
    for (const plugins_case& p : plugin_cases) {
        SCOPED_TRACE(p.name);
        for (const environment_case& c : cases) {
            SCOPED_TRACE(c.name);
            const int status = p.wayland ? c.status_with_wayland : c.status_without_wayland;
            const std::vector<std::string> argv =
                p.cover ? with_folder_covered(platforms, p.cover, {vestara})
                        : std::vector<std::string>{vestara};
            const RunResult o = run_in_session(argv, dir, c.env);
            EXPECT_EQ(o.status, status);
            EXPECT_EQ(o.out, status == 1 ? usage : "");
            EXPECT_EQ(o.err, status == 2 ? no_display : "");
        }
    }
    if (can_hide_folders()) {
        SCOPED_TRACE("no platform plugin installed at all");
        const RunResult o = run_in_session(with_folder_covered(platforms, none, {vestara}), dir,
                                           {{"DISPLAY", ":4711"}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, usage);
        EXPECT_EQ(o.err, "");
    }
}

// Installed under another binary folder layout is covered in CI; here the installed
// program finds its module from its own location with /proc hidden.
TEST(DesktopRunEnvironment, InstalledProgramFindsItsModuleWithoutProc) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer runtime itself needs /proc";
#endif
    if (!can_hide_folders()) {
        GTEST_SKIP() << "no mount namespace here";
    }
    const ScratchFolder scratch("vestara-desktop");
    const fs::path& dir = scratch.path;
    const fs::path prefix = dir / "prefix";
    install_vestara(prefix);
    // Started through a symbolic link from another folder, by a relative path.
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(prefix / "bin" / "vestara", dir / "elsewhere" / "tool");
    const RunResult o =
        run_in_session(with_folder_covered("/proc", std::nullopt, {"elsewhere/tool"}), dir);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, no_display);
}

}  // namespace
}  // namespace vestara

// The child halves of the tests that need a process of their own (suites named ...Child) and
// the screenshot tool (DesktopScreenshots) run only when asked for by name: the default
// filter leaves them out, so that the test list ctest registers from holds only real tests.
// The tests run on Qt's offscreen platform in C.UTF-8, with nothing of the runner's display,
// session or Qt settings; a child half gets its settings from the test that starts it, and
// the screenshot tool keeps the display it is given.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty(vestara::own_process_case) &&
        qEnvironmentVariableIsEmpty("VESTARA_SCREENSHOT_DIR")) {
        for (const auto& [name, value] : vestara::clean_session()) {
            if (value) {
                qputenv(name.c_str(), QByteArray::fromStdString(*value));
            } else {
                qunsetenv(name.c_str());
            }
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    GTEST_FLAG_SET(filter, "-*Child.*:DesktopScreenshots.*");
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
