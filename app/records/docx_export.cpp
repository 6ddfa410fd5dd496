// The Word export: the record as styled paragraphs in an Office Open XML package.
#include <cstdio>
#include <memory>

#include "app/records/records_locale.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/records/unicode_text.h"
#include "platform/storage/zip_library.h"

namespace ondrel {

ONDREL_ZIP_FUNCTIONS(ONDREL_ZIP_CALL)

namespace {

enum class Weight { regular, semibold, bold };

// One look for a whole text. `size` is in points and is converted to Word's units only when the
// XML is written. `color` is a plain pointer that owns nothing, so it must point at something that
// outlives the list, as the constants below do.
struct Paragraph {
  std::string text;
  int size;
  Weight weight;
  const char* color;  // RGB hex
  int spaceAfter;     // points
};

constexpr const char* kBlack = "000000";
constexpr const char* kDarkGray = "555555";  // one third white
constexpr const char* kGray30 = "4D4D4D";    // white 0.3

// The font names are macros because `kStyles` joins them into its string literal, which a `const
// char*` constant could not do.
#define FONT_REGULAR "Noto Sans"
#define FONT_EAST_ASIA "Noto Sans CJK SC"
constexpr const char* kFont = FONT_REGULAR;
constexpr const char* kSemiboldFont = "Noto Sans SemiBold";
constexpr const char* kEastAsiaFont = FONT_EAST_ASIA;

// These are the character ranges of XML 1.0. Control characters other than tab, line feed and
// carriage return, surrogates, and U+FFFE and U+FFFF have no legal form, not even as a character
// reference, so a single one would make the whole document unreadable.
bool allowedInXml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Filters by code point first, then escapes byte by byte. The second pass can work on bytes
// because UTF-8 never uses an ASCII byte inside a longer character, so Chinese text goes through
// the default case unchanged.
std::string xmlText(std::string_view text) {
  std::string out;
  std::vector<char32_t> keep;
  for (char32_t c : unicode::scalars(text))
    if (allowedInXml(c)) keep.push_back(c);
  for (char c : unicode::utf8(keep)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // An XML parser turns a literal carriage return into a line feed; written as a reference it
      // survives.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string runProperties(const Paragraph& p) {
  const char* font = p.weight == Weight::semibold ? kSemiboldFont : kFont;
  std::string r = "<w:rPr><w:rFonts w:ascii=\"" + std::string(font) + "\" w:hAnsi=\"" + font +
                  "\" w:cs=\"" + font + "\" w:eastAsia=\"" + kEastAsiaFont + "\"/>";
  // Word has no semibold: the face name above carries it for Latin text only, so semibold runs are bold too
  // (the bold property applies to every script, East Asian text included).
  if (p.weight != Weight::regular) r += "<w:b/><w:bCs/>";
  r += "<w:color w:val=\"" + std::string(p.color) + "\"/>";
  // Word counts font sizes in half points, so 11 points is written as 22. `szCs` repeats the size
  // for complex scripts, which do not take `sz`.
  r += "<w:sz w:val=\"" + std::to_string(p.size * 2) + "\"/><w:szCs w:val=\"" + std::to_string(p.size * 2) +
       "\"/></w:rPr>";
  return r;
}

void appendParagraphXml(std::string& xml, const Paragraph& p) {
  std::string rpr = runProperties(p);
  // A line break inside a text starts a new paragraph with the same look.
  size_t start = 0;
  // "one\ntwo" breaks at 3, giving "one", then starts again at 4 and gives "two". The loop tests
  // for the end after writing, so an empty text still yields one paragraph; the spacers built in
  // `paragraphs` depend on that.
  while (true) {
    size_t nl = p.text.find('\n', start);
    std::string_view piece = std::string_view(p.text).substr(start, nl == std::string::npos ? nl : nl - start);
    // Spacing is in twentieths of a point: 6 becomes 120. The run properties appear twice because
    // the first copy formats the paragraph mark, which sets the height of an empty paragraph, and
    // the second formats the text. `preserve` keeps leading spaces, such as those before a
    // fishbone branch.
    xml += "<w:p><w:pPr><w:spacing w:before=\"0\" w:after=\"" + std::to_string(p.spaceAfter * 20) + "\"/>" +
           rpr + "</w:pPr><w:r>" + rpr + "<w:t xml:space=\"preserve\">" + xmlText(piece) + "</w:t></w:r></w:p>";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// Lists the paragraphs in reading order: title, header, notes, then the transcript. Text stays raw
// here, since `appendParagraphXml` does the escaping and the splitting at line breaks.
std::vector<Paragraph> paragraphs(const Session& s) {
  using records_locale::localized;
  using TE = TranscriptExport;
  std::vector<Paragraph> out;
  out.push_back({s.displayTitle(), 20, Weight::bold, kBlack, 6});
  out.push_back({TE::header(s), 10, Weight::regular, kDarkGray, 14});
  // Only a summary or a topic opens the notes section. Conclusions and to-dos on their own are
  // left out, and so is the transcript heading, which is needed only to set the transcript apart
  // from the notes.
  if (s.notes && (!s.notes->summary.empty() || !s.notes->topics.empty())) {
    const MeetingNotes& n = *s.notes;
    out.push_back({localized("纪要"), 15, Weight::bold, kBlack, 6});
    // The overall summary is added even when empty, unlike a topic's summary below.
    out.push_back({n.summary, 11, Weight::regular, kBlack, 10});
    for (const auto& t : n.topics) {
      out.push_back({TE::clock(t.start) + "  " + t.title, 12, Weight::semibold, kBlack, 3});
      if (!t.summary.empty()) out.push_back({t.summary, 11, Weight::regular, kDarkGray, 3});
      for (const auto& p : t.points) out.push_back({"• " + p, 11, Weight::regular, kBlack, 2});
      if (t.fishbone) {
        out.push_back({t.fishbone->question, 11, Weight::semibold, kBlack, 2});
        for (const auto& b : t.fishbone->branches)
          out.push_back({"  – " + b.label + "：" + b.detail, 11, Weight::regular, kBlack, 2});
      }
      // An empty 6-point paragraph serves as the gap after each topic.
      out.push_back({"", 6, Weight::regular, kBlack, 4});
    }
    if (!n.conclusions.empty()) {
      out.push_back({localized("结论"), 12, Weight::semibold, kBlack, 3});
      for (const auto& i : n.conclusions) out.push_back({"• " + i.text, 11, Weight::regular, kBlack, 2});
    }
    if (!n.todos.empty()) {
      out.push_back({localized("待办"), 12, Weight::semibold, kBlack, 3});
      for (const auto& i : n.todos) {
        std::string text = "☐ " + i.text;
        if (i.owner) text += "（" + *i.owner + "）";
        out.push_back({text, 11, Weight::regular, kBlack, 2});
      }
    }
    out.push_back({localized("文字记录"), 15, Weight::bold, kBlack, 6});
  }
  auto numbers = TE::voices ? SpeakerLabels::numbers(s.lines) : std::map<std::string, int>{};
  auto names = SpeakerLabels::names(s);
  for (const auto& line : s.lines) {
    std::string head = "[" + TE::clock(line.t) + "]";
    // A record with a source file shows the time alone, as in "[00:04]".
    if (!s.sourceFile) head += " " + TE::speakerName(line, numbers, names);
    out.push_back({head, 9, Weight::semibold, kDarkGray, 2});
    out.push_back({line.src, 11, Weight::regular, kBlack, 2});
    // A translation equal to its source is not repeated. The line then ends with the source's 2
    // points of space instead of the translation's 10.
    if (line.dst && *line.dst != line.src) out.push_back({*line.dst, 11, Weight::regular, kGray30, 10});
  }
  return out;
}

// The part names here must match those in the list in `docx`. Both overridden parts end in ".xml"
// and would otherwise get the generic XML type.
const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

const char* kRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

// Targets are relative to the part that owns the relationships: "styles.xml" here means
// "word/styles.xml", while `kRels` belongs to the package root and spells out the folder.
const char* kDocumentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

const char* kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"" FONT_REGULAR "\" w:hAnsi=\"" FONT_REGULAR
    "\" w:cs=\"" FONT_REGULAR "\" w:eastAsia=\"" FONT_EAST_ASIA "\"/><w:sz w:val=\"24\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:before=\"0\" w:after=\"0\"/></w:pPr></w:pPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
    "</w:styles>";

// Drops an archive without writing it, for the paths that leave before a successful `zip_close`.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Copies the message before `zip_error_fini`, because libzip's string belongs to the error.
std::string zipError(zip_error_t* e) {
  std::string s = zip_error_strerror(e);
  zip_error_fini(e);
  return s;
}

}  // namespace

// Builds the document XML, zips the five parts into a buffer in memory and reads that buffer back.
// The result holds either the bytes or an error message.
DocxResult TranscriptExport::docx(const Session& session) {
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& p : paragraphs(session)) appendParagraphXml(document, p);
  // The page is A4 in twentieths of a point, with margins of 1440, one inch. The section
  // properties have to be the last element of the body.
  document += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
              "w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>"
              "</w:body></w:document>";
  // libzip does not copy these bytes and reads them only in `zip_close`, so the list must stay
  // alive and unchanged until then.
  const std::pair<const char*, std::string> parts[] = {{"[Content_Types].xml", kContentTypes},
                                                       {"_rels/.rels", kRels},
                                                       {"word/_rels/document.xml.rels", kDocumentRels},
                                                       {"word/document.xml", document},
                                                       {"word/styles.xml", kStyles}};

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return {std::nullopt, zipError(&error)};
  zip_t* raw = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!raw) {
    // A failed open leaves the source with the caller; a successful one hands it to the archive.
    zip_source_free(buffer);
    return {std::nullopt, zipError(&error)};
  }
  std::unique_ptr<zip_t, ZipCloser> archive(raw);
  zip_error_fini(&error);
  // From here on this function holds its own reference, and each way out has to free it.
  zip_source_keep(buffer);  // read back after closing the archive

  for (const auto& [name, bytes] : parts) {
    zip_source_t* src = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(archive.get(), name, src, ZIP_FL_ENC_UTF_8) < 0) {
      // Adding a file passes its source to the archive only on success, so a refused source is
      // freed here.
      if (src) zip_source_free(src);
      std::string message = zip_strerror(archive.get());
      zip_source_free(buffer);
      return {std::nullopt, message};
    }
  }
  if (zip_close(archive.get()) < 0) {
    std::string message = zip_strerror(archive.get());
    zip_source_free(buffer);
    return {std::nullopt, message};
  }
  // A successful `zip_close` has already freed the handle, so the pointer must let go of it or it
  // would be discarded a second time. After a failed close the handle is still open and the
  // deleter disposes of it.
  archive.release();

  std::string out;
  if (zip_source_open(buffer) < 0) {
    std::string message = zip_error_strerror(zip_source_error(buffer));
    zip_source_free(buffer);
    return {std::nullopt, message};
  }
  // The size is found by seeking to the end, and the second seek rewinds so that the read starts
  // at the first byte.
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  out.resize(size > 0 ? size_t(size) : 0);
  zip_int64_t got = out.empty() ? 0 : zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  if (got != zip_int64_t(out.size())) return {std::nullopt, "could not read the document package"};
  return {std::move(out), ""};
}

}  // namespace ondrel
