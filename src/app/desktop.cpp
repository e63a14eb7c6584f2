// SPDX-License-Identifier: Apache-2.0
#include "app/desktop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QCursor>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStyle>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <QTranslator>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/cli.h"
#include "extract/parse.h"
#include "extract/scanner.h"
#include "page/file_error.h"
#include "report/files.h"
#include "report/format.h"
#include "report/totals.h"

namespace vestara {

namespace {

// The desktop's URL opener, started in a session of its own with nothing of ours: its
// standard streams are /dev/null, so a pipe or terminal on ours never waits for the browser.
// Whether it could be started is not reported.
void open_in_default_browser(const std::string& url) {
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({QString::fromStdString(url)});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    opener.startDetached();
}

constexpr const char* no_display_line = "vestara: cannot open a window: no display available\n";

// While Qt's platform starts, standard error goes to /dev/null: the display libraries
// (libwayland, xcb) write their complaints straight to it, and the run prints one line of
// its own. This is the run's own standard error meanwhile, or -1.
int saved_stderr = -1;

// True while Qt's platform starts, with the Qt plugins that were in the process before.
bool platform_starting = false;
std::set<std::string> plugins_before_start;

void hide_stderr() {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_stderr >= 0) {
        dup2(null, STDERR_FILENO);
    }
    close(null);
}

void restore_stderr() {
    if (saved_stderr < 0) {
        return;
    }
    std::fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    saved_stderr = -1;
}

// The Qt plugins mapped into the process: every Qt plugin exports qt_plugin_instance.
std::set<std::string> loaded_qt_plugins() {
    std::set<std::string> plugins;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
                return 0;
            }
            if (void* library = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD)) {
                // Looked up in the library and what it needs: a Qt plugin is needed by none.
                if (dlsym(library, "qt_plugin_instance") != nullptr) {
                    static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
                }
                dlclose(library);
            }
            return 0;
        },
        &plugins);
    return plugins;
}

// The desktop run writes nothing to the console: Qt's diagnostics are dropped. When no
// platform could be set up, Qt gives up with a fatal message (and would abort). What its
// start did tells the two cases apart: a platform plugin that was loaded and still set up
// no platform could reach no display, which is the no-display line; when none could be
// loaded, no platform support is installed, which is the usage line.
void desktop_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        return;
    }
    restore_stderr();
    if (!platform_starting) {
        std::fprintf(stderr, "vestara: %s\n", qPrintable(message.section(QLatin1Char('\n'), 0, 0)));
        std::fflush(stderr);
        _exit(2);
    }
    const std::set<std::string> loaded = loaded_qt_plugins();
    const bool plugin_loaded = std::any_of(loaded.begin(), loaded.end(), [](const std::string& p) {
        return plugins_before_start.count(p) == 0;
    });
    if (plugin_loaded) {
        std::fputs(no_display_line, stderr);
        std::fflush(stderr);
        _exit(2);
    }
    std::fputs((usage_line() + "\n").c_str(), stdout);
    std::fflush(stdout);
    _exit(1);
}

// The error dialog and the success box are messages that screen readers read out when
// they open, as they do a standard message box: they are alerts.
QAccessibleInterface* alert_interface(const QString&, QObject* object) {
    auto* dialog = qobject_cast<QDialog*>(object);
    if (dialog == nullptr || (dialog->objectName() != QLatin1String("dialog") &&
                              dialog->objectName() != QLatin1String("success_box"))) {
        return nullptr;
    }
    return new QAccessibleWidget(dialog, QAccessible::AlertMessage);
}

// The screen the next window opens on: the one under the pointer.
QScreen* current_screen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

// The largest window that fits in the free area of a screen: the area less Qt's own guess at
// a window frame, which is not known before the window is shown.
QSize room_on(const QScreen& screen) {
    return (screen.availableGeometry().size() - QSize(20, 50)).expandedTo(QSize(1, 1));
}

// Relays a widget's events to a function: Qt reports presses and pointer moves over a
// text area only to an event filter.
struct event_relay final : QObject {
    std::function<void(QEvent*)> handle;
    bool eventFilter(QObject*, QEvent* event) override {
        handle(event);
        return false;
    }
};

// File names go to the file system in the local 8-bit encoding, as Qt reads them.
std::string file_system_path(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The width a column needs for the widest of the given texts, with the margins the view
// draws around a cell's text.
int column_width(const QTreeView& view, const QStringList& texts) {
    const QFontMetrics metrics(view.font());
    const int margin =
        2 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1);
    int width = 0;
    for (const QString& text : texts) {
        width = std::max(width, metrics.horizontalAdvance(text) + margin);
    }
    return width + metrics.averageCharWidth();
}

// Opens the file dialog at a size that shows the Size, Type and Date Modified columns
// whole, and never larger than the free area of the screen it opens on (the window frame
// included, as far as it can be known before the window is shown).
void size_file_dialog(QFileDialog& dialog) {
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    QScreen* screen = current_screen();
    if (view == nullptr || screen == nullptr) {
        return;
    }
    // The texts the file list shows, in the locale it shows them in.
    const QLocale locale = QLocale::system();
    QStringList sizes = {locale.formattedDataSize(1023), locale.formattedDataSize(1048575),
                         locale.formattedDataSize(1073741823)};
    QStringList dates;
    for (int month = 1; month <= 12; ++month) {
        dates << locale.toString(QDateTime(QDate(2000, month, 28), QTime(20, 58, 58)),
                                 QLocale::ShortFormat);
    }
    const QMimeDatabase mime;
    QStringList types = {
        mime.mimeTypeForName(QStringLiteral("text/html")).comment(),
        mime.mimeTypeForName(QStringLiteral("application/x-mimearchive")).comment(),
        mime.mimeTypeForName(
                QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"))
            .comment()};
    QHeaderView* header = view->header();
    const QList<QStringList> texts = {{}, sizes, types, dates};
    int needed = header->sectionSize(0);
    for (int column = 1; column < header->count() && column < int(texts.size()); ++column) {
        const int width =
            std::max(header->sectionSizeHint(column), column_width(*view, texts[column]));
        header->resizeSection(column, std::max(header->sectionSize(column), width));
        needed += header->sectionSize(column);
    }
    needed += view->verticalScrollBar()->sizeHint().width() + 2 * view->frameWidth();

    // Qt's size for the dialog, grown by what the list lacks at that size, and bounded by
    // the room on the screen. The list's width at Qt's size is known once the dialog is laid
    // out, which Qt does only for a window it shows: the dialog is shown once where it
    // cannot be seen.
    const QSize room = room_on(*screen);
    dialog.setAttribute(Qt::WA_DontShowOnScreen);
    dialog.show();
    const int grow = std::max(0, needed - view->width());
    dialog.hide();
    dialog.setAttribute(Qt::WA_DontShowOnScreen, false);
    dialog.setMinimumSize(dialog.minimumSizeHint().boundedTo(room));
    dialog.resize((dialog.size() + QSize(grow, 0)).boundedTo(room));
}

// Qt keeps the file dialogs' history, folders and column layout in a settings file of its
// own; the program keeps no state, so that file is kept where none can be made or read.
void keep_no_settings() {
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
    }
}

std::optional<QString> choose_page() {
    QFileDialog dialog(nullptr, QStringLiteral("Select ESOP HTML or MHT File"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Qt's "*.*" would only match names with a dot, so "All files" lists everything.
    dialog.setNameFilters({QStringLiteral("Web files (*.html *.htm *.mht *.mhtml)"),
                           QStringLiteral("HTML files (*.html *.htm)"),
                           QStringLiteral("MHT files (*.mht *.mhtml)"),
                           QStringLiteral("All files (*)")});
    size_file_dialog(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front();
}

// The dialog appends ".xlsx" to a typed name without an extension and asks before it
// returns the name of an existing file.
std::optional<QString> choose_workbook() {
    QFileDialog dialog(nullptr, QStringLiteral("Save Output Excel File"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("xlsx"));
    dialog.setNameFilters(
        {QStringLiteral("Excel files (*.xlsx)"), QStringLiteral("All files (*)")});
    size_file_dialog(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front();
}

void show_failure(const QString& what, const std::exception& e) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("vestara"),
                    what + QStringLiteral("\n\n") + QString::fromStdString(e.what()),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// A read-only text area drawn like a label: flat, on the window's own background. Links in
// it are never followed by the area itself.
QTextBrowser* make_flat_text(QWidget* window, const char* name) {
    auto* text = new QTextBrowser(window);
    text->setObjectName(QString::fromUtf8(name));
    text->setFrameShape(QFrame::NoFrame);
    QPalette palette = text->palette();
    palette.setColor(QPalette::Base, window->palette().color(QPalette::Window));
    text->setPalette(palette);
    text->setOpenLinks(false);
    text->setOpenExternalLinks(false);
    return text;
}

// The summary's font: the system's fixed-pitch font, where it really is fixed-pitch (a
// theme or a language's fonts may make it a proportional one); else the first of a few
// common fixed-pitch families that is installed; else the system's all the same.
QFont summary_font() {
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (QFontInfo(system).fixedPitch()) {
        return system;
    }
    for (const char* family : {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono",
                               "Nimbus Mono PS", "FreeMono", "Courier New"}) {
        QFont font = system;
        font.setFamilies({QString::fromUtf8(family)});
        if (QFontDatabase::hasFamily(QString::fromUtf8(family)) && QFontInfo(font).fixedPitch()) {
            return font;
        }
    }
    return system;
}

// The success box: an information box whose text is never cut. A line too long for the box
// (a long file name) wraps anywhere on screen, the text itself unchanged, and what the screen
// has no room for scrolls. The summary lines keep their columns as on the console: they are
// set in a fixed-pitch font and never wrap. The box opens as large as its text
// needs, within the room on the screen.
void show_success(std::size_t grant_count, const QString& output_xlsx, const std::string& summary) {
    QDialog box;
    box.setObjectName(QStringLiteral("success_box"));
    box.setWindowTitle(QStringLiteral("Success"));

    QStyle* style = box.style();
    auto* icon = new QLabel(&box);
    icon->setObjectName(QStringLiteral("success_icon"));
    const int icon_size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    icon->setPixmap(style->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, &box)
                        .pixmap(QSize(icon_size, icon_size), box.devicePixelRatioF()));

    QTextBrowser* text = make_flat_text(&box, "success_text");
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Reached by Tab after OK, or clicked into, to select and copy.
    text->setFocusPolicy(Qt::StrongFocus);
    text->setTabChangesFocus(true);
    text->setAccessibleName(QStringLiteral("Report summary"));
    QTextCursor cursor(text->document());
    cursor.insertText(QString::fromStdString("Successfully processed " +
                                             plain_decimal(grant_count) + " grants.\nSaved to:\n") +
                      output_xlsx + QStringLiteral("\n"));
    QTextBlockFormat columns;
    columns.setNonBreakableLines(true);
    QTextCharFormat fixed;
    fixed.setFont(summary_font());
    for (const QString& line : QString::fromStdString(summary).split(QLatin1Char('\n'))) {
        cursor.insertBlock(columns, fixed);
        cursor.insertText(line, fixed);
    }
    text->moveCursor(QTextCursor::Start);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    ok->setFocus();
    QWidget::setTabOrder(ok, text);

    // Ctrl+C copies the message as the box shows it, its lines joined by LF, wherever the
    // keyboard is in the box; text selected in it is copied as selected. (The text area
    // is read-only and leaves the key to the box.)
    auto* copy = new QShortcut(QKeySequence::Copy, &box);
    QObject::connect(copy, &QShortcut::activated, text, [text] {
        if (text->textCursor().hasSelection()) {
            text->copy();
        } else {
            QGuiApplication::clipboard()->setText(text->toPlainText());
        }
    });

    auto* grid = new QGridLayout(&box);
    grid->addWidget(icon, 0, 0, Qt::AlignTop);
    grid->addWidget(text, 0, 1);
    grid->addWidget(buttons, 1, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);

    // The box around the text takes what it takes at any size: measured once laid out.
    box.ensurePolished();
    grid->activate();
    const QSize around = box.size() - text->size();
    // The text's longest line unwrapped, then the height of all of it at the width the
    // screen allows.
    const std::unique_ptr<QTextDocument> probe(text->document()->clone());
    probe->setDefaultFont(text->document()->defaultFont());
    probe->setDefaultTextOption(text->document()->defaultTextOption());
    probe->setTextWidth(-1);
    QScreen* screen = current_screen();
    const QSize room =
        screen != nullptr ? room_on(*screen) : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const int width =
        std::min(around.width() + int(std::ceil(probe->size().width())) + 1, room.width());
    probe->setTextWidth(width - around.width());
    const int height =
        std::min(around.height() + int(std::ceil(probe->size().height())) + 1, room.height());
    box.setMinimumSize(box.minimumSizeHint().boundedTo(room));
    box.resize(width, height);
    box.exec();
}

// The link's colour: "blue" where it reads on the background at the contrast asked of text
// (4.5:1), otherwise the first of the palette's link colour and its text colour that does.
// A dark theme's background makes blue all but invisible, and its link colour is often too
// dim as well. The text colour is what is left when neither reaches it.
double relative_luminance(const QColor& colour) {
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable_link_colour(const QPalette& palette) {
    const QColor background = palette.color(QPalette::Window);
    for (const QColor& colour : {QColor(QStringLiteral("blue")), palette.color(QPalette::Link)}) {
        if (contrast_ratio(colour, background) >= 4.5) {
            return colour;
        }
    }
    return palette.color(QPalette::WindowText);
}

// The text area's accessible name, while the link does not have the keyboard.
constexpr const char* guidance_name = "Steps to save the page again";

// The text area: the guidance text with the portal address as a link, read-only, flat,
// on the dialog's own background.
QTextBrowser* make_text_widget(QDialog* dialog) {
    QTextBrowser* text_widget = make_flat_text(dialog, "text_widget");
    text_widget->setFont(QFont(QStringLiteral("Arial"), 11));
    text_widget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_widget->setLineWrapMode(QTextEdit::WidgetWidth);
    text_widget->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

    const std::string guidance = guidance_text();
    const std::size_t at = guidance.find(portal_url);
    QTextCursor cursor(text_widget->document());
    const QTextCharFormat plain;
    if (at == std::string::npos) {
        cursor.insertText(QString::fromStdString(guidance), plain);
    } else {
        QTextCharFormat link;
        link.setAnchor(true);
        link.setAnchorHref(QString::fromStdString(portal_url));
        link.setForeground(readable_link_colour(dialog->palette()));
        link.setFontUnderline(true);
        cursor.insertText(QString::fromStdString(guidance.substr(0, at)), plain);
        cursor.insertText(QString::fromStdString(portal_url), link);
        cursor.insertText(QString::fromStdString(guidance.substr(at + portal_url.size())), plain);
    }
    text_widget->setReadOnly(true);
    // Inserting moved the area's own cursor to the end; it opens at the start of the text,
    // whatever part of it the window has room for.
    text_widget->moveCursor(QTextCursor::Start);

    // Screen readers: the area is named for what it holds, and while the link has the
    // keyboard (reached by Tab, shown selected) the name is the link's, so the address is
    // what they read out as the focus arrives. Qt tells them of the focus after the area's
    // focus-in, by when the name has changed.
    text_widget->setAccessibleName(QString::fromUtf8(guidance_name));
    const auto name_for_focus = [text_widget] {
        const bool on_link = text_widget->hasFocus() &&
                             text_widget->textCursor().selectedText().toStdString() == portal_url;
        const QString name = on_link ? QStringLiteral("Link: ") + QString::fromStdString(portal_url)
                                     : QString::fromUtf8(guidance_name);
        if (text_widget->accessibleName() != name) {
            text_widget->setAccessibleName(name);
        }
    };
    QObject::connect(text_widget, &QTextEdit::selectionChanged, text_widget, name_for_focus);

    // A press of the primary button on the link opens it, every press again: the text
    // area's own link handling would open it on release, and reset the pointer after a
    // click. Over the link the pointer is a pointing hand, while a button is held too; off
    // it, the text area's own pointer is cleared, so the dialog's pointer shows.
    // From the keyboard the link is the text area's one stop in the Tab order, shown
    // selected, and Return or Enter opens it; its menu offers to copy its address.
    text_widget->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByKeyboard);
    QObject::connect(text_widget, &QTextBrowser::anchorClicked, text_widget,
                     [] { browser_launcher(portal_url); });
    QWidget* area = text_widget->viewport();
    area->setMouseTracking(true);
    auto* relay = new event_relay;
    relay->setParent(area);
    relay->handle = [text_widget, area, name_for_focus](QEvent* event) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:  // the second press of a double click
            case QEvent::MouseButtonRelease:
            case QEvent::MouseMove: {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                const bool on_link = !text_widget->anchorAt(mouse->position().toPoint()).isEmpty();
                if (on_link) {
                    area->setCursor(Qt::PointingHandCursor);
                } else {
                    area->unsetCursor();
                }
                if (on_link && event->type() != QEvent::MouseButtonRelease &&
                    event->type() != QEvent::MouseMove && mouse->button() == Qt::LeftButton) {
                    browser_launcher(portal_url);
                }
                break;
            }
            case QEvent::Leave:
                area->unsetCursor();
                break;
            case QEvent::FocusIn: {
                // Reached by Tab or Shift+Tab: the link is what has the focus, shown
                // selected. The cursor stands at its start, where the menu key opens the
                // menu of the link.
                const auto reason = static_cast<QFocusEvent*>(event)->reason();
                if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
                    QTextCursor link =
                        text_widget->document()->find(QString::fromStdString(portal_url));
                    if (!link.isNull()) {
                        const int start = link.selectionStart();
                        link.setPosition(link.selectionEnd());
                        link.setPosition(start, QTextCursor::KeepAnchor);
                        text_widget->setTextCursor(link);
                    }
                }
                name_for_focus();
                break;
            }
            case QEvent::FocusOut:
                name_for_focus();
                break;
            default:
                break;
        }
    };
    area->installEventFilter(relay);
    text_widget->installEventFilter(relay);
    return text_widget;
}

QPushButton* make_button(QWidget* parent, const char* name, const char* label, bool bold) {
    auto* button = new QPushButton(QString::fromUtf8(label), parent);
    button->setObjectName(QString::fromUtf8(name));
    button->setFont(QFont(QStringLiteral("Arial"), 10, bold ? QFont::Bold : QFont::Normal));
    // The style's space between a label and the button's frame, on each side of the label:
    // Qt's own size for a button leaves half of it on each side, which cramps a long label.
    const QStyle* style = button->style();
    const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                       style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    button->setMinimumWidth(
        button->fontMetrics().size(Qt::TextShowMnemonic, button->text()).width() + 2 * margin);
    return button;
}

// The error dialog's smallest size that still shows the whole guidance text and both
// buttons. The narrower the text, the taller it is, and a window's minimum is a single
// width and height: it is the narrowest width at which the text fits in the starting
// height, with the height the text needs there. Text that needs more than the starting
// size (large fonts) gets the starting width and the height it needs at that width.
QSize error_dialog_minimum(const QGridLayout& grid, const QTextBrowser& text,
                           const QWidget& buttons, QSize start) {
    const QMargins margins = grid.contentsMargins();
    const int around_width = margins.left() + margins.right();
    const int around_height =
        margins.top() + margins.bottom() + grid.verticalSpacing() + buttons.sizeHint().height();
    const std::unique_ptr<QTextDocument> probe(text.document()->clone());
    probe->setDefaultFont(text.document()->defaultFont());
    probe->setDefaultTextOption(text.document()->defaultTextOption());
    const auto height_at = [&](int width) {
        probe->setTextWidth(width - around_width);
        return around_height + int(std::ceil(probe->size().height())) + 1;
    };
    int narrow = buttons.sizeHint().width() + around_width;
    int wide = std::max(narrow, start.width());
    if (height_at(wide) <= start.height()) {
        // The height needed only grows as the width shrinks.
        while (narrow < wide) {
            const int middle = narrow + (wide - narrow) / 2;
            if (height_at(middle) <= start.height()) {
                wide = middle;
            } else {
                narrow = middle + 1;
            }
        }
    }
    return {wide, height_at(wide)};
}

// The error dialog for incomplete grant data. Returns result: true when the user chose to
// pick a different file, false for "Exit" or the close request.
bool run_error_dialog(QWidget* root) {
    bool result = false;
    auto* dialog = new QDialog(root);
    dialog->setObjectName(QStringLiteral("dialog"));
    dialog->setWindowTitle(QStringLiteral("Parsing Error"));

    const auto on_retry = [&result, dialog] {
        result = true;
        dialog->deleteLater();
    };
    const auto on_exit = [&result, dialog] {
        result = false;
        dialog->deleteLater();
    };

    // One column, two rows: the text takes all extra space, the buttons keep their height.
    // 10 px around the text and above and below the buttons.
    auto* grid = new QGridLayout(dialog);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(20);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(0, 1);
    grid->setRowStretch(1, 0);
    QTextBrowser* text_widget = make_text_widget(dialog);
    grid->addWidget(text_widget, 0, 0);

    auto* button_frame = new QWidget(dialog);
    button_frame->setObjectName(QStringLiteral("button_frame"));
    auto* row = new QHBoxLayout(button_frame);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(20);
    QPushButton* btn_retry = make_button(button_frame, "btn_retry", "Pick a different file", true);
    QPushButton* btn_exit = make_button(button_frame, "btn_exit", "Exit", false);
    row->addWidget(btn_retry);
    row->addWidget(btn_exit);
    grid->addWidget(button_frame, 1, 0, Qt::AlignHCenter);

    QObject::connect(btn_retry, &QPushButton::clicked, dialog, on_retry);
    QObject::connect(btn_exit, &QPushButton::clicked, dialog, on_exit);
    // The window manager's close request reaches a dialog as reject().
    QObject::connect(dialog, &QDialog::rejected, dialog, on_exit);

    // The keyboard starts on "Pick a different file", which Return and Enter press, as they
    // press whichever button has the focus; Tab goes on to "Exit" and to the link.
    btn_retry->setDefault(true);
    btn_retry->setFocus();

    // Qt opens a dialog over the middle of its parent window: the hidden main window is
    // put in the middle of the screen, so that the dialog opens there like every other.
    // The dialog starts at 600 x 350 and never smaller than it must be to show all of its
    // text, and within the room on the screen, which wins on a screen too small for it.
    if (QScreen* screen = current_screen()) {
        root->move(screen->availableGeometry().center() - root->rect().center());
        const QSize room = room_on(*screen);
        const QSize start = QSize(600, 350).boundedTo(room);
        dialog->ensurePolished();
        const QSize minimum =
            error_dialog_minimum(*grid, *text_widget, *button_frame, start).boundedTo(room);
        dialog->setMinimumSize(minimum);
        dialog->resize(start.expandedTo(minimum));
    } else {
        dialog->resize(600, 350);
    }
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    QEventLoop wait;
    QObject::connect(dialog, &QObject::destroyed, &wait, &QEventLoop::quit);
    wait.exec();
    return result;
}

int run_dialogs() {
    // The main window exists for the whole run and is never shown; it parents the error
    // dialogs, which show on their own.
    QMainWindow root;
    root.hide();
    // Screen readers list it with the dialogs, hidden: it carries the program's name.
    root.setAccessibleName(QStringLiteral("vestara"));
    // Installed once the application is there, so that it comes before Qt's own.
    QAccessible::installFactory(alert_interface);
    // Qt's own texts (the file dialogs' labels and buttons, Yes and No, OK) in the system's
    // language where Qt's translations are installed; the program's own texts stay as
    // they are. The translator is taken away again when the run ends.
    QTranslator qt_texts;
    if (qt_texts.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qt_texts);
    }
    for (;;) {
        const std::optional<QString> input_html = choose_page();
        if (!input_html) {
            return 0;
        }
        ParseResult parsed;
        try {
            parsed = parse_html(file_system_path(*input_html));
        } catch (const std::bad_alloc&) {
            // Memory runs short only for a page too large for this machine.
            show_failure(QStringLiteral("The page could not be read."),
                         out_of_memory(file_system_path(*input_html)));
            continue;
        } catch (const std::exception& e) {
            show_failure(QStringLiteral("The page could not be read."), e);
            continue;
        }
        if (!grants_complete(parsed.grants)) {
            if (run_error_dialog(&root)) {
                continue;
            }
            return 0;
        }
        // Worked out before anything is written, so that totals too large to hold leave
        // no report behind.
        PortfolioTotals totals;
        try {
            totals = compute_totals(parsed.grants, parsed.stock_price);
        } catch (const std::exception& e) {
            show_failure(QStringLiteral("The page could not be summed up."), e);
            continue;
        }
        for (;;) {
            const std::optional<QString> output_xlsx = choose_workbook();
            if (!output_xlsx) {
                return 0;
            }
            try {
                process_grants(file_system_path(*input_html), parsed.grants,
                               file_system_path(*output_xlsx), true, parsed.download_date);
            } catch (const std::exception& e) {
                show_failure(QStringLiteral("The report could not be written."), e);
                continue;
            }
            show_success(parsed.grants.size(), *output_xlsx, totals.summary);
            return 0;
        }
    }
}

int run_with_own_application() {
    static char program_name[] = "vestara";
    char* qt_argv[] = {program_name, nullptr};
    int qt_argc = 1;
    plugins_before_start = loaded_qt_plugins();
    hide_stderr();
    platform_starting = true;
    QApplication app(qt_argc, qt_argv);
    platform_starting = false;
    restore_stderr();
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setDesktopFileName(QStringLiteral("io.github.vestara.vestara"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("vestara")));
    return run_dialogs();
}

}  // namespace

browser_launcher_fn browser_launcher = open_in_default_browser;

int desktop_run(int, char**) {
    const bool own_application = QApplication::instance() == nullptr;
    const QtMessageHandler previous = qInstallMessageHandler(desktop_message_handler);
    keep_no_settings();
    int status = 2;
    try {
        status = own_application ? run_with_own_application() : run_dialogs();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vestara: %s\n", e.what());
        status = 2;
    }
    QAccessible::removeFactory(alert_interface);
    qInstallMessageHandler(previous);
    return status;
}

}  // namespace vestara

int vestara_desktop_run(int argc, char** argv) {
    return vestara::desktop_run(argc, argv);
}
