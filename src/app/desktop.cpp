#include "app/desktop.h"

#include <unistd.h>
#include <QApplication>
#include <QColor>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QUrl>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/cli.h"
#include "extract/scanner.h"
#include "report/files.h"
#include "report/totals.h"

namespace vestara {

namespace {

// The desktop's URL handler starts the browser as a detached process.
void open_in_default_browser(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

constexpr const char* no_display_line = "vestara: cannot open a window: no display available\n";

// Set when Qt reports that the platform plugin it was asked for is not installed at all,
// as opposed to installed but unable to reach a display.
bool platform_plugin_missing = false;

bool environment_has(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The desktop run writes nothing to the console: Qt's diagnostics are dropped. A fatal
// message is Qt giving up on its platform (Qt would abort); it becomes the usage line
// when the platform support is not installed, and the no-display line otherwise.
void desktop_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        if (message.contains(QLatin1String("Could not find the Qt platform plugin"))) {
            platform_plugin_missing = true;
        }
        return;
    }
    if (platform_plugin_missing) {
        std::fputs((usage_line() + "\n").c_str(), stdout);
        std::fflush(stdout);
        _exit(1);
    }
    std::fputs(no_display_line, stderr);
    std::fflush(stderr);
    _exit(2);
}

// File names go to the file system in the local 8-bit encoding, as Qt reads them.
std::string file_system_path(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

std::string decimal(std::size_t n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    return std::string(buf, end);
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

void show_success(std::size_t grant_count, const QString& output_xlsx, const std::string& summary) {
    const QString text = QString::fromStdString("Successfully processed " + decimal(grant_count) +
                                                " grants.\nSaved to:\n") +
                         output_xlsx + QStringLiteral("\n\n") + QString::fromStdString(summary);
    QMessageBox box(QMessageBox::Information, QStringLiteral("Success"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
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

    // Over the link the pointer is a pointing hand; off it, the text area's own pointer
    // is cleared, so the dialog's pointer shows.
    QObject::connect(text_widget, qOverload<const QUrl&>(&QTextBrowser::highlighted), text_widget,
                     [text_widget](const QUrl& url) {
                         if (url.isEmpty()) {
                             text_widget->viewport()->unsetCursor();
                         } else {
                             text_widget->viewport()->setCursor(Qt::PointingHandCursor);
                         }
                     });
    QObject::connect(text_widget, &QTextBrowser::anchorClicked, text_widget,
                     [](const QUrl&) { browser_launcher(portal_url); });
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
    // Qt has set the C library's locale from the environment. Numbers that C library calls
    // format (the workbook writer's among them) must keep the decimal point.
    std::setlocale(LC_NUMERIC, "C");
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
                               parsed.download_date);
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
    // Qt aborts when it cannot connect to a display; without any display to try there is
    // no point in starting it.
    if (own_application && !environment_has("DISPLAY") && !environment_has("WAYLAND_DISPLAY") &&
        !environment_has("QT_QPA_PLATFORM")) {
        std::fputs(no_display_line, stderr);
        return 2;
    }
    platform_plugin_missing = false;
    const QtMessageHandler previous = qInstallMessageHandler(desktop_message_handler);
    const std::string numeric_locale = std::setlocale(LC_NUMERIC, nullptr);
    int status = 2;
    try {
        status = own_application ? run_with_own_application() : run_dialogs();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vestara: %s\n", e.what());
        status = 2;
    }
    std::setlocale(LC_NUMERIC, numeric_locale.c_str());
    qInstallMessageHandler(previous);
    return status;
}

}  // namespace vestara

int vestara_desktop_run(int argc, char** argv) {
    return vestara::desktop_run(argc, argv);
}
