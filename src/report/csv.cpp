#include "report/csv.h"

#include "report/atomic_file.h"
#include "report/format.h"

namespace vestara {

namespace {

#ifdef _WIN32
constexpr std::string_view line_separator = "\r\n";
#else
constexpr std::string_view line_separator = "\n";
#endif

}  // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string csv_content(const std::vector<ReportRow>& rows,
                        const std::optional<std::string>& download_date) {
    std::string out;
    if (download_date && !download_date->empty()) {
        out += csv_field("Download date: " + *download_date);
        out += "\r\n\r\n";
    }
    for (std::size_t i = 0; i < std::size(report_titles); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out += csv_field(report_titles[i]);
    }
    out += line_separator;
    for (const ReportRow& row : rows) {
        out += csv_field(row.grant_date);
        out += ',';
        out += plain_decimal(row.granted_quantity);
        out += ',';
        out += plain_decimal(row.available_for_sale);
        out += ',';
        out += csv_field(row.tax_track);
        out += ',';
        out += csv_field(row.average_price);
        out += ',';
        out += plain_decimal(row.vested_available);
        out += ',';
        out += plain_decimal(row.unvested);
        out += ',';
        out += csv_field(row.future_vests);
        out += line_separator;
    }
    return out;
}

void write_csv(const OutputFile& output, const std::vector<ReportRow>& rows,
               const std::optional<std::string>& download_date) {
    write_file_atomically(output, csv_content(rows, download_date));
}

}  // namespace vestara
