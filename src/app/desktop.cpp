#include "app/desktop.h"

#include <unistd.h>
#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QDateTime>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLocale>
#include <QLoggingCategory>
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
#include <QStyle>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/cli.h"
#include "extract/scanner.h"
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

// Set when a platform plugin was loaded but could reach no display server; Qt then goes on
// to the next platform it may use, and gives up when none is left.
bool display_unreachable = false;

QLoggingCategory::CategoryFilter previous_category_filter = nullptr;

// The platform plugins' warnings are what tells a display that cannot be reached from a
// plugin that is not installed; they stay on whatever logging rules the user has.
void keep_platform_warnings(QLoggingCategory* category) {
    if (previous_category_filter != nullptr) {
        previous_category_filter(category);
    }
    const char* name = category->categoryName();
    if (qstrcmp(name, "default") == 0 || qstrncmp(name, "qt.qpa.", 7) == 0) {
        category->setEnabled(QtWarningMsg, true);
    }
}

// The desktop run writes nothing to the console: Qt's diagnostics are dropped. When no
// platform could be set up, Qt gives up with a fatal message (and would abort). If some
// platform was loaded and only its display was out of reach, that is the no-display line;
// otherwise no platform support is installed that could be loaded, which is the usage line.
void desktop_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        if (message.startsWith(QLatin1String("could not connect to display")) ||
            message.startsWith(QLatin1String("Failed to create wl_display"))) {
            display_unreachable = true;
        }
        return;
    }
    if (!message.contains(QLatin1String("no Qt platform plugin could be initialized"))) {
        std::fprintf(stderr, "vestara: %s\n", qPrintable(message.section(QLatin1Char('\n'), 0, 0)));
        std::fflush(stderr);
        _exit(2);
    }
    if (display_unreachable) {
        std::fputs(no_display_line, stderr);
        std::fflush(stderr);
        _exit(2);
    }
    std::fputs((usage_line() + "\n").c_str(), stdout);
    std::fflush(stdout);
    _exit(1);
}

// The screen the next window opens on: the one under the pointer.
QScreen* current_screen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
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
    // the screen's free area less Qt's own guess at a window frame. The list's width at
    // Qt's size is known once the dialog is laid out, which Qt does only for a window it
    // shows: the dialog is shown once where it cannot be seen.
    const QSize room = screen->availableGeometry().size() - QSize(20, 50);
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

// The summary lines keep their columns as on the console: they are set in the system's
// fixed-pitch font and never wrap, and the box grows to their width. The other lines keep
// the normal font.
void show_success(std::size_t grant_count, const QString& output_xlsx, const std::string& summary) {
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QString size = fixed.pointSizeF() > 0 ? QString::number(fixed.pointSizeF()) + "pt"
                                                : QString::number(fixed.pixelSize()) + "px";
    const QString head =
        QString::fromStdString("Successfully processed " + plain_decimal(grant_count) +
                               " grants.\nSaved to:\n") +
        output_xlsx;
    const QString text = QStringLiteral("<p style=\"margin:0; white-space:pre-wrap\">") +
                         head.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>")) +
                         QStringLiteral("<br></p><pre style=\"margin:0; font-family:'") +
                         fixed.family().toHtmlEscaped() + QStringLiteral("'; font-size:") + size +
                         QStringLiteral("\">") + QString::fromStdString(summary).toHtmlEscaped() +
                         QStringLiteral("</pre>");
    QMessageBox box(QMessageBox::Information, QStringLiteral("Success"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::RichText);
    box.exec();
}

// The text area: the guidance text with the portal address as a link, read-only, flat,
// on the dialog's own background.
QTextBrowser* make_text_widget(QDialog* dialog) {
    auto* text_widget = new QTextBrowser(dialog);
    text_widget->setObjectName(QStringLiteral("text_widget"));
    text_widget->setFont(QFont(QStringLiteral("Arial"), 11));
    text_widget->setFrameShape(QFrame::NoFrame);
    text_widget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_widget->setLineWrapMode(QTextEdit::WidgetWidth);
    text_widget->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QPalette palette = text_widget->palette();
    palette.setColor(QPalette::Base, dialog->palette().color(QPalette::Window));
    text_widget->setPalette(palette);
    // The link only calls the launcher; the text area never navigates.
    text_widget->setOpenLinks(false);
    text_widget->setOpenExternalLinks(false);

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
        link.setForeground(QColor(QStringLiteral("blue")));
        link.setFontUnderline(true);
        cursor.insertText(QString::fromStdString(guidance.substr(0, at)), plain);
        cursor.insertText(QString::fromStdString(portal_url), link);
        cursor.insertText(QString::fromStdString(guidance.substr(at + portal_url.size())), plain);
    }
    text_widget->setReadOnly(true);

    // The link is handled here rather than by the text area's own link handling, which
    // opens a link on release and resets the pointer after a click. A press of the primary
    // button on the link opens it, every press again. Over the link the pointer is a
    // pointing hand, while a button is held too; off it, the text area's own pointer is
    // cleared, so the dialog's pointer shows.
    text_widget->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QWidget* area = text_widget->viewport();
    area->setMouseTracking(true);
    auto* relay = new event_relay;
    relay->setParent(area);
    relay->handle = [text_widget, area](QEvent* event) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseMove: {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                const bool on_link = !text_widget->anchorAt(mouse->position().toPoint()).isEmpty();
                if (on_link) {
                    area->setCursor(Qt::PointingHandCursor);
                } else {
                    area->unsetCursor();
                }
                // The second press of a double click comes as a press too.
                if (on_link && event->type() == QEvent::MouseButtonPress &&
                    mouse->button() == Qt::LeftButton) {
                    browser_launcher(portal_url);
                }
                break;
            }
            case QEvent::Leave:
                area->unsetCursor();
                break;
            default:
                break;
        }
    };
    area->installEventFilter(relay);
    return text_widget;
}

QPushButton* make_button(QWidget* parent, const char* name, const char* label, bool bold) {
    auto* button = new QPushButton(QString::fromUtf8(label), parent);
    button->setObjectName(QString::fromUtf8(name));
    button->setFont(QFont(QStringLiteral("Arial"), 10, bold ? QFont::Bold : QFont::Normal));
    button->setAutoDefault(false);
    return button;
}

// The error dialog for incomplete grant data. Returns result: true when the user chose to
// pick a different file, false for "Exit" or the close request.
bool run_error_dialog(QWidget* root) {
    bool result = false;
    auto* dialog = new QDialog(root);
    dialog->setObjectName(QStringLiteral("dialog"));
    dialog->setWindowTitle(QStringLiteral("Parsing Error"));
    dialog->resize(600, 350);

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
    grid->addWidget(make_text_widget(dialog), 0, 0);

    auto* button_frame = new QFrame(dialog);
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

    // Qt opens a dialog over the middle of its parent window: the hidden main window is
    // put in the middle of the screen, so that the dialog opens there like every other.
    if (QScreen* screen = current_screen()) {
        root->move(screen->availableGeometry().center() - root->rect().center());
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
            show_failure(
                QStringLiteral("The page could not be read."),
                std::runtime_error(file_system_path(*input_html) + ": Cannot allocate memory"));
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
                process_grants(parsed.grants, file_system_path(*output_xlsx), true,
                               parsed.download_date, file_system_path(*input_html));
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
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setDesktopFileName(QStringLiteral("vestara"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("vestara")));
    return run_dialogs();
}

}  // namespace

browser_launcher_fn browser_launcher = open_in_default_browser;

int desktop_run(int, char**) {
    const bool own_application = QApplication::instance() == nullptr;
    display_unreachable = false;
    const QtMessageHandler previous = qInstallMessageHandler(desktop_message_handler);
    previous_category_filter = QLoggingCategory::installFilter(keep_platform_warnings);
    keep_no_settings();
    int status = 2;
    try {
        status = own_application ? run_with_own_application() : run_dialogs();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vestara: %s\n", e.what());
        status = 2;
    }
    QLoggingCategory::installFilter(previous_category_filter);
    qInstallMessageHandler(previous);
    return status;
}

}  // namespace vestara

int vestara_desktop_run(int argc, char** argv) {
    return vestara::desktop_run(argc, argv);
}
