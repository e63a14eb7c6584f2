// SPDX-License-Identifier: Apache-2.0
// The tree reader. Its rules:
//
// 1. The message is read once, line by line. The parts open at a line form a stack, from
//    the message itself to the innermost. Each part starts with its header block.
// 2. An open multipart that has a boundary has a frame. A line is a boundary line of a
//    frame when it is "--", the boundary, "--" for the closing line, and then only blanks.
//    A line that could belong to several frames belongs to the outermost of them.
// 3. A part ends before the line break that precedes a boundary line of a frame around it,
//    or at the end of the message. All the parts inside that frame end there together.
//    After its closing line a frame takes no more parts: the rest is epilogue.
// 4. A part's last line loses one more carriage return, the one before the line break that
//    its end leaves out. So a line ending in a carriage return is a boundary line only as
//    the last line of the body around it: when the next line is a boundary line of a frame
//    outside. Runs of such lines are looked up ahead, from the first line that does not
//    end so back to the first of the run.
// 5. A header block that ends in a blank line is read before the line after it is seen.
//    When that line turns out to end the part, the blank line was the part's last line,
//    which loses its line break: the reading is undone and the block read again.
// 6. A multipart's header block also ends at a line that is the first boundary line of
//    the multipart itself, even when that line looks like a header.
// 7. A part that has ended is handed over and forgotten; the reader keeps only the parts
//    still open, their frames and the boundaries of those frames.
#include "page/mime_tree.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "page/ascii.h"
#include "page/mime_headers.h"

namespace vestara {

namespace {

enum class BoundaryLineKind { none, separator, closing };

// Whether the line is a boundary line of that boundary, and which kind (rule 2).
BoundaryLineKind boundary_line_kind(std::string_view line, std::string_view boundary) {
    if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
        line.substr(2, boundary.size()) != boundary) {
        return BoundaryLineKind::none;
    }
    std::string_view rest = line.substr(boundary.size() + 2);
    BoundaryLineKind kind = BoundaryLineKind::separator;
    if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
        kind = BoundaryLineKind::closing;
        rest.remove_prefix(2);
    }
    for (char c : rest) {
        if (!is_blank(c)) {
            return BoundaryLineKind::none;
        }
    }
    return kind;
}

// The text of a part ends before the line break that precedes the next boundary line.
std::size_t end_before_line_break(std::string_view text, std::size_t begin, std::size_t pos) {
    if (pos > begin && text[pos - 1] == '\n') {
        --pos;
        if (pos > begin && text[pos - 1] == '\r') {
            --pos;
        }
    }
    return pos;
}

// The headers of a part that its place in the tree depends on; the others stay in the
// message text, where find_header reads them.
struct PartHeaders {
    std::optional<RawHeader> type;
    std::optional<RawHeader> encoding;
    std::size_t last_header_start = 0;
};

void note_header(PartHeaders& headers, const RawHeader& h) {
    if (!headers.type && equals_ignoring_case(h.name, "content-type")) {
        headers.type = h;
    } else if (!headers.encoding && equals_ignoring_case(h.name, "content-transfer-encoding")) {
        headers.encoding = h;
    }
    headers.last_header_start = h.line_start;
}

// Sets the part from the headers read from the start of text, the part's text, whose
// header block ends at body_start. Returns where the body starts, and gives the boundary
// when the part is a multipart that has one.
std::size_t apply_part_headers(std::string_view text, PartHeaders& headers, std::size_t body_start,
                               bool inside_digest, MimePart& part,
                               std::optional<std::string>& boundary) {
    const std::optional<RawHeader>& type_header = headers.type;
    std::optional<RawHeader>& encoding_header = headers.encoding;
    std::string storage;
    std::optional<std::string_view> type_value;
    if (type_header) {
        type_value = header_value(text, *type_header, storage);
    }
    ContentType type = read_content_type(type_value, inside_digest);
    part.content_type = std::move(type.type);
    part.charset = std::move(type.charset);
    boundary = std::move(type.boundary);

    // Rule 6: a header block that runs straight into the multipart's first boundary line.
    if (boundary && headers.last_header_start > type_header->line_start) {
        read_header_block(text, [&](const RawHeader& h) {
            if (h.line_start <= type_header->line_start) {
                return true;
            }
            if (boundary_line_kind(line_text(text, line_at(text, h.line_start)), *boundary) !=
                BoundaryLineKind::none) {
                body_start = h.line_start;
                return false;
            }
            return true;
        });
        if (encoding_header && encoding_header->line_start >= body_start) {
            encoding_header.reset();
        }
    }

    if (encoding_header) {
        part.transfer_encoding =
            to_lower_ascii(trim_folding_space(header_value(text, *encoding_header, storage)));
    }
    part.header_block = text.substr(0, body_start);
    part.raw_body = text.substr(body_start);
    return body_start;
}

constexpr std::uint32_t no_frame = static_cast<std::uint32_t>(-1);

struct OpenPart {
    MimePart part;
    std::size_t begin;  // where its text starts in the message
    std::size_t body_begin;
    bool inside_digest;
    bool reading_headers;
};

// The open frames that have one boundary, by number: frames are numbered by depth, so
// each inner one has a larger number. Few boundaries are used by two open frames at once,
// so the inner ones are kept apart.
struct FramesOfBoundary {
    std::uint32_t outermost;
    std::vector<std::uint32_t> inner;  // in order, outermost first
};

// Each boundary of the open frames, with those frames. A boundary is forgotten when the
// last of its frames closes.
struct BoundaryHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using OpenBoundaries =
    std::unordered_map<std::string, FramesOfBoundary, BoundaryHash, std::equal_to<>>;
using BoundaryEntry = OpenBoundaries::value_type;

struct Frame {
    std::uint32_t depth;   // its multipart's place in the stack of open parts
    BoundaryEntry* entry;  // its boundary; elements stay put as the map grows
    bool digest;           // its parts are enclosed messages unless they say otherwise
    bool in_part;          // a boundary line has been read, so one of its parts is open
    bool closed;           // its closing line has been read: the rest is epilogue
};

// Which frame a line is a boundary line of (the outermost one it belongs to), and whether
// it is the closing line; no_frame when it is none.
struct BoundaryLineOf {
    std::uint32_t frame = no_frame;
    bool closing = false;
};

// The boundary lines of a run of lines ending in a carriage return (rule 4), looked up
// ahead. They hold until a frame opens, for the lines of the run not yet passed.
struct RunAhead {
    std::size_t begin = 0;  // the run's lines lie in [begin, end)
    std::size_t end = 0;
    std::size_t passed = 0;  // the lines before this one have been asked about
    std::vector<std::pair<std::size_t, BoundaryLineOf>> boundary_lines;  // in file order
};

// What to undo when the line after a header block ends its part (rule 5).
struct HeaderUndo {
    std::size_t line = static_cast<std::size_t>(-1);  // the line after the block
    std::size_t open = 0;                             // the sizes before the block ended
    std::size_t frames = 0;
};

struct TreeReader {
    std::string_view message;
    const std::function<bool(const MimePart&)>* part_ended;
    bool stopped = false;
    std::deque<OpenPart> open;
    std::vector<Frame> frames;
    OpenBoundaries boundaries;
    RunAhead run_ahead;
    // The header block of the innermost part as read so far, while it reads headers:
    // positions are from the part's start.
    PartHeaders headers;
    HeaderBlockReading header_block;
    HeaderUndo undo;
};

// The outermost frame open with that boundary that lies inside the frame `outside` (any
// frame when that is no_frame) and is not closed, or no_frame.
std::uint32_t outermost_frame(const TreeReader& reader, std::string_view boundary,
                              std::uint32_t outside = no_frame) {
    const auto found = reader.boundaries.find(boundary);
    if (found == reader.boundaries.end()) {
        return no_frame;
    }
    const FramesOfBoundary& frames = found->second;
    std::uint32_t frame = frames.outermost;
    if (outside != no_frame && frame <= outside) {
        const auto it = std::upper_bound(frames.inner.begin(), frames.inner.end(), outside);
        frame = it == frames.inner.end() ? no_frame : *it;
    }
    // Only the innermost frame can be closed: nothing opens inside a closed one.
    if (frame == no_frame || reader.frames[frame].closed) {
        return no_frame;
    }
    return frame;
}

// The frame for the text after a line's "--": as a separator the text less its final
// blanks is the boundary, as a closing line that less a final "--".
BoundaryLineOf boundary_line_of_text(const TreeReader& reader, std::string_view after_dashes,
                                     std::uint32_t outside = no_frame) {
    while (!after_dashes.empty() && is_blank(after_dashes.back())) {
        after_dashes.remove_suffix(1);
    }
    BoundaryLineOf of{outermost_frame(reader, after_dashes, outside), false};
    if (after_dashes.size() >= 2 && after_dashes.ends_with("--")) {
        const std::uint32_t closing =
            outermost_frame(reader, after_dashes.substr(0, after_dashes.size() - 2), outside);
        if (closing < of.frame) {
            of = {closing, true};
        }
    }
    return of;
}

// The start of the line before the one at pos, which is not the first of the text.
std::size_t previous_line_begin(std::string_view text, std::size_t pos) {
    const std::size_t lf = pos >= 2 ? text.rfind('\n', pos - 2) : std::string_view::npos;
    return lf == std::string_view::npos ? 0 : lf + 1;
}

// Looks up the run of lines ending in a carriage return that starts with the line, and
// the line after it (rule 4), and keeps their answers in run_ahead. Returns the line's.
BoundaryLineOf look_up_run(TreeReader& reader, const Line& line) {
    const std::string_view message = reader.message;
    RunAhead& run = reader.run_ahead;
    run.boundary_lines.clear();
    run.begin = line.begin;
    run.end = line.begin;
    run.passed = line.begin;
    BoundaryLineOf next;
    std::size_t last = line.begin;  // the run's last line, once it has one
    for (Line l = line;;) {
        if (l.next >= message.size()) {
            break;  // the last line: no part ends right after it
        }
        last = l.begin;
        run.end = l.next;
        l = line_at(message, l.next);
        const std::string_view text = line_text(message, l);
        if (!text.starts_with("--")) {
            break;
        }
        if (text.back() != '\r') {
            next = boundary_line_of_text(reader, text.substr(2));
            break;
        }
    }
    if (run.end == run.begin) {
        return {};
    }
    // Backwards from the run's last line, each line a boundary line of a frame inside the
    // next one's; the first that is none leaves none for all before it.
    for (std::size_t at = last; next.frame != no_frame;) {
        const std::string_view t = line_text(message, line_at(message, at));
        next = boundary_line_of_text(reader, t.substr(2, t.size() - 3), next.frame);
        if (next.frame != no_frame) {
            run.boundary_lines.emplace_back(at, next);
        }
        if (at == run.begin) {
            break;
        }
        at = previous_line_begin(message, at);
    }
    std::reverse(run.boundary_lines.begin(), run.boundary_lines.end());
    if (!run.boundary_lines.empty() && run.boundary_lines.front().first == line.begin) {
        return run.boundary_lines.front().second;
    }
    return {};
}

// What the line, which starts with "--", is a boundary line of.
BoundaryLineOf boundary_line_of(TreeReader& reader, const Line& line) {
    RunAhead& run = reader.run_ahead;
    const bool ahead = line.begin >= run.begin && line.begin < run.end && line.begin >= run.passed;
    run.passed = std::max(run.passed, line.begin);
    if (ahead) {
        const auto it =
            std::lower_bound(run.boundary_lines.begin(), run.boundary_lines.end(), line.begin,
                             [](const auto& entry, std::size_t pos) { return entry.first < pos; });
        return it != run.boundary_lines.end() && it->first == line.begin ? it->second
                                                                         : BoundaryLineOf{};
    }
    const std::string_view text = line_text(reader.message, line);
    if (text.back() != '\r') {
        return boundary_line_of_text(reader, text.substr(2));
    }
    return look_up_run(reader, line);
}

void forget_run_ahead(TreeReader& reader) {
    reader.run_ahead.boundary_lines.clear();
    reader.run_ahead.begin = reader.run_ahead.end = 0;
}

void open_part(TreeReader& reader, std::size_t begin, bool inside_digest) {
    OpenPart& opened = reader.open.emplace_back();
    opened.begin = begin;
    opened.body_begin = begin;
    opened.inside_digest = inside_digest;
    opened.reading_headers = true;
    reader.headers = {};
    reader.header_block = {};
}

void open_frame(TreeReader& reader, std::string boundary, bool digest) {
    const auto number = static_cast<std::uint32_t>(reader.frames.size());
    const auto [it, added] = reader.boundaries.try_emplace(std::move(boundary));
    BoundaryEntry& entry = *it;
    if (added) {
        entry.second.outermost = number;
    } else {
        entry.second.inner.push_back(number);
    }
    reader.frames.push_back(
        {static_cast<std::uint32_t>(reader.open.size() - 1), &entry, digest, false, false});
    // A new frame may be what a line looked up ahead belongs to.
    forget_run_ahead(reader);
}

// Closes the frames from number count on.
void close_frames(TreeReader& reader, std::size_t count) {
    while (reader.frames.size() > count) {
        BoundaryEntry& entry = *reader.frames.back().entry;
        if (!entry.second.inner.empty()) {
            entry.second.inner.pop_back();
        } else {
            reader.boundaries.erase(reader.boundaries.find(entry.first));
        }
        reader.frames.pop_back();
    }
}

// Ends the open parts from depth on at end, and the frames of the multiparts among them:
// every part read since one of them opened lies inside it. The parts are handed over
// innermost first, unless they are being read again (rule 5).
void close_parts(TreeReader& reader, std::size_t depth, std::size_t end, bool hand_over = true) {
    for (std::size_t k = reader.open.size(); k-- > depth;) {
        OpenPart& open = reader.open[k];
        open.part.raw_body = reader.message.substr(open.body_begin, end - open.body_begin);
        if (hand_over && !reader.stopped && !(*reader.part_ended)(std::as_const(open.part))) {
            reader.stopped = true;
        }
    }
    reader.open.resize(depth);
    std::size_t frames = reader.frames.size();
    while (frames > 0 && reader.frames[frames - 1].depth >= depth) {
        --frames;
    }
    close_frames(reader, frames);
}

// Where the current part of the frame ends, for its boundary line at line_begin.
std::size_t part_end(const TreeReader& reader, std::uint32_t frame, std::size_t line_begin) {
    return end_before_line_break(reader.message, reader.open[reader.frames[frame].depth + 1].begin,
                                 line_begin);
}

// Reads the header block of the innermost part, whose text runs to end at least as far
// as its header block reaches, and starts on its body. With the block's headers already
// read up to body_start they are taken as they are. Returns where reading goes on: the
// body's start, or resume where the body is empty.
std::size_t finish_headers(TreeReader& reader, std::size_t end, std::size_t resume,
                           std::optional<std::size_t> body_start = std::nullopt) {
    OpenPart& open = reader.open.back();
    open.begin = std::min(open.begin, end);
    const std::string_view text = reader.message.substr(open.begin, end - open.begin);
    if (!body_start) {
        reader.headers = {};
        body_start = read_header_block(text, [&](const RawHeader& h) {
            note_header(reader.headers, h);
            return true;
        });
    }
    std::optional<std::string> boundary;
    open.body_begin = open.begin + apply_part_headers(text, reader.headers, *body_start,
                                                      open.inside_digest, open.part, boundary);
    open.reading_headers = false;
    const std::size_t body_begin = open.body_begin;
    if (boundary) {
        open_frame(reader, std::move(*boundary), open.part.content_type == "multipart/digest");
    } else if (open.part.content_type == "message/rfc822") {
        open_part(reader, body_begin, false);
    }
    return body_begin < end ? body_begin : resume;
}

// A boundary line of the frame: the frame's current part ends, with all the parts inside
// it, and the next one starts after the line unless it is the closing one.
void take_boundary_line(TreeReader& reader, BoundaryLineOf of, const Line& line) {
    Frame& frame = reader.frames[of.frame];
    if (frame.in_part) {
        close_parts(reader, frame.depth + 1, part_end(reader, of.frame, line.begin));
    }
    if (reader.stopped) {
        return;
    }
    if (of.closing) {
        frame.closed = true;
        frame.in_part = false;
    } else {
        frame.in_part = true;
        open_part(reader, line.next, frame.digest);
    }
}

// The part whose header block was read last ends before the line at line_begin, a
// boundary line of the frame, so its last line was the blank one that ended the block
// (rule 5): undoes that reading and reads the block again as far as the part goes.
// Returns where reading goes on.
std::size_t read_headers_again(TreeReader& reader, const HeaderUndo& undo, std::uint32_t frame,
                               std::size_t line_begin) {
    close_parts(reader, undo.open, line_begin, false);
    close_frames(reader, undo.frames);
    forget_run_ahead(reader);
    OpenPart& open = reader.open.back();
    open.part = MimePart{};
    open.reading_headers = true;
    return finish_headers(reader, part_end(reader, frame, line_begin), line_begin);
}

// Takes the line at pos; returns where reading goes on.
std::size_t take_line(TreeReader& reader, std::size_t pos) {
    const std::string_view message = reader.message;
    const Line line = line_at(message, pos);
    const std::string_view text = line_text(message, line);
    BoundaryLineOf of;
    if (text.starts_with("--")) {
        of = boundary_line_of(reader, line);
    }
    if (line.begin == reader.undo.line) {
        const HeaderUndo undo = reader.undo;
        reader.undo.line = static_cast<std::size_t>(-1);
        if (of.frame < undo.frames) {
            return read_headers_again(reader, undo, of.frame, line.begin);
        }
    }
    OpenPart& inner = reader.open.back();
    if (of.frame != no_frame) {
        if (inner.reading_headers) {
            // The part ends inside its header block: read it as far as it goes, then come
            // back to this line.
            return finish_headers(reader, part_end(reader, of.frame, line.begin), line.begin);
        }
        take_boundary_line(reader, of, line);
        return line.next;
    }
    if (!inner.reading_headers) {
        return line.next;
    }
    const std::size_t at = line.begin - inner.begin;
    const std::optional<HeaderLine> kind = take_header_line(
        reader.header_block, text, at, line.content_end - inner.begin, [&](const RawHeader& h) {
            note_header(reader.headers, h);
            return true;
        });
    if (kind == HeaderLine::header || kind == HeaderLine::continuation) {
        return line.next;
    }
    // The block ends at this line. Its text reaches past the line unless the part ends
    // right after it, and only then does the block differ when the line is blank (it is
    // left out), or a lone carriage return (it loses that and is blank). The line after
    // is looked at next, and the reading is undone then if that line ends the part.
    const bool check_next =
        (text.empty() || text == "\r") && message.substr(line.next).starts_with("--");
    const HeaderUndo before{line.next, reader.open.size(), reader.frames.size()};
    const std::size_t next = finish_headers(
        reader, line.next, line.next, kind == HeaderLine::blank ? line.next - inner.begin : at);
    // The body starts after a blank line and at a carriage return; a message enclosed there
    // reads the same line again, and only the outer reading is undone.
    if (check_next && (next == line.next || next == line.begin) && reader.undo.line != line.next) {
        reader.undo = before;
    }
    return next;
}

}  // namespace

std::string_view read_mime_tree(std::string_view message,
                                const std::function<bool(const MimePart&)>& part_ended) {
    TreeReader reader;
    reader.message = message;
    reader.part_ended = &part_ended;
    open_part(reader, 0, false);
    std::size_t pos = 0;
    while (!reader.stopped && (pos < message.size() || reader.open.back().reading_headers)) {
        if (pos >= message.size()) {
            pos = finish_headers(reader, message.size(), message.size());
        } else {
            pos = take_line(reader, pos);
        }
    }
    const std::string_view message_headers = reader.open.front().part.header_block;
    if (!reader.stopped) {
        close_parts(reader, 0, message.size());
    }
    return message_headers;
}

}  // namespace vestara
