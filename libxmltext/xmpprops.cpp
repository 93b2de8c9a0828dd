// SPDX-License-Identifier: MIT
// XMP properties through expat, namespace-aware, so any prefix the packet picks is
// reported under the customary one.
#include "libxmltext/xmpprops.h"

#include <expat.h>

#include <cstring>
#include <vector>

namespace xmltext {

namespace {

// Turns an XMP packet into "name: value" lines for a fixed list of properties. Expat calls Start,
// Chars and End on one Collector, which tracks its place by element depth and appends to the
// caller's string. A property is found either as an attribute of rdf:Description, written at once,
// or as its direct child element, written when that element closes.
constexpr char Sep = '|';  // between namespace URI and local name in expat's names
constexpr std::string_view RdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

struct Namespace {
  std::string_view Uri;
  std::string_view Prefix;
};
constexpr Namespace Namespaces[] = {
    {"http://purl.org/dc/elements/1.1/", "dc"},
    {"http://ns.adobe.com/xap/1.0/", "xmp"},
    {"http://ns.adobe.com/xap/1.0/mm/", "xmpMM"},
    {"http://ns.adobe.com/xap/1.0/rights/", "xmpRights"},
    {"http://ns.adobe.com/pdf/1.3/", "pdf"},
    {"http://ns.adobe.com/photoshop/1.0/", "photoshop"},
};

constexpr std::string_view CommonProperties[] = {
    "dc:title",
    "dc:creator",
    "dc:description",
    "dc:subject",
    "dc:format",
    "dc:rights",
    "dc:publisher",
    "dc:contributor",
    "dc:date",
    "dc:language",
    "dc:identifier",
    "dc:source",
    "dc:type",
    "dc:relation",
    "dc:coverage",
    "xmp:CreateDate",
    "xmp:ModifyDate",
    "xmp:MetadataDate",
    "xmp:CreatorTool",
    "xmp:Label",
    "xmp:Rating",
    "xmp:Nickname",
    "xmpMM:DocumentID",
    "xmpMM:InstanceID",
    "xmpMM:OriginalDocumentID",
    "xmpRights:Marked",
    "xmpRights:WebStatement",
    "xmpRights:UsageTerms",
    "pdf:Producer",
    "pdf:Keywords",
    "pdf:PDFVersion",
    "photoshop:Headline",
    "photoshop:AuthorsPosition",
    "photoshop:Credit",
    "photoshop:Source",
    "photoshop:City",
    "photoshop:Country",
};

// "uri|local" to "prefix:local" for a common property, else empty.
std::string CommonName(const char* expatName) {
  std::string_view name = expatName;
  size_t bar = name.find(Sep);
  if (bar == std::string_view::npos) return {};
  std::string_view uri = name.substr(0, bar), local = name.substr(bar + 1);
  for (const Namespace& ns : Namespaces) {
    if (ns.Uri != uri) continue;
    std::string full = std::string(ns.Prefix) + ":" + std::string(local);
    // A known namespace is not enough: "pdf:Trapped" is built here but is not in the list, so it
    // comes back empty and is skipped.
    for (std::string_view p : CommonProperties)
      if (p == full) return full;
  }
  return {};
}

// Compares in place without building a string. The length test comes first, so the index of the
// separator is in range.
bool IsRdf(const char* expatName, std::string_view local) {
  std::string_view name = expatName;
  return name.size() == RdfNs.size() + 1 + local.size() && name.substr(0, RdfNs.size()) == RdfNs &&
         name[RdfNs.size()] == Sep && name.substr(RdfNs.size() + 1) == local;
}

// A blank run is only remembered, and written as one space once another character follows. So " a
// \n b " gives "a b": the leading run meets an empty out, the trailing one has no successor. This
// relies on out being empty at the call.
void AppendCollapsed(std::string& out, std::string_view text) {
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
}

struct Collector {
  explicit Collector(std::string& lines) : Lines(lines) {}
  std::string& Lines;
  int Depth = 0;
  std::vector<int> DescriptionDepths;  // depths of the open rdf:Description elements
  std::string Property;                // the property being read, empty when none
  int PropertyDepth = 0;
  int LiDepth = 0;   // depth of the open rdf:li, 0 when none
  std::string Text;  // character data of the property or of its li
  std::vector<std::string> Items;

  void Emit(const std::string& name, const std::string& value) {
    Lines += name;
    Lines += ": ";
    Lines += value;
    Lines += '\n';
  }

  void Start(const char* name, const char** attrs) {
    ++Depth;
    // Inside a property only its outermost rdf:li elements matter. A nested li does not restart
    // Text, so its characters join the outer item, and a nested rdf:Description is not pushed.
    if (!Property.empty()) {
      if (IsRdf(name, "li") && LiDepth == 0) {
        LiDepth = Depth;
        Text.clear();
      }
      return;
    }
    // Only a direct child counts: with a Description open at depth 3, an element at depth 4
    // qualifies and one at depth 5 does not.
    bool inDescription = !DescriptionDepths.empty() && DescriptionDepths.back() == Depth - 1;
    if (inDescription) {
      std::string prop = CommonName(name);
      if (!prop.empty()) {
        Property = prop;
        PropertyDepth = Depth;
        Text.clear();
        Items.clear();
        return;
      }
    }
    if (IsRdf(name, "Description")) {
      DescriptionDepths.push_back(Depth);
      for (int i = 0; attrs[i]; i += 2) {
        std::string prop = CommonName(attrs[i]);
        // Attributes outside the list, such as rdf:about, are dropped here.
        if (prop.empty()) continue;
        std::string value;
        AppendCollapsed(value, attrs[i + 1]);
        Emit(prop, value);
      }
    }
  }

  void End(const char*) {
    if (!Property.empty()) {
      // Depth is lowered only at the end of End, so it still equals the value Start stored for
      // this element. A LiDepth of 0 cannot match, since Depth is at least 1 here.
      if (Depth == LiDepth) {
        std::string item;
        AppendCollapsed(item, Text);
        Items.push_back(item);
        Text.clear();
        LiDepth = 0;
      } else if (Depth == PropertyDepth) {
        std::string value;
        if (Items.empty()) {
          AppendCollapsed(value, Text);
        } else {
          for (const std::string& item : Items) {
            // Items "Ann" and "Bob" become "Ann; Bob". Empty items at the front add no separator,
            // as value is still empty then.
            if (!value.empty()) value += "; ";
            value += item;
          }
        }
        Emit(Property, value);
        // An empty Property puts Start and Chars back to looking for the next one.
        Property.clear();
      }
    }
    if (!DescriptionDepths.empty() && DescriptionDepths.back() == Depth)
      DescriptionDepths.pop_back();
    --Depth;
  }

  void Chars(std::string_view s) {
    if (Property.empty()) return;
    // Text before the first li is gathered too, as the property may turn out to be plain; Start
    // clears it when an li opens. Appending matters because expat may deliver one text in several
    // pieces.
    if (LiDepth || Items.empty()) Text += s;  // text between li items is layout only
  }
};

}  // namespace

bool AppendXmpProperties(std::string_view packet, std::string& lines, std::string* error) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, Sep);
  if (!parser) {
    if (error) *error = "out of memory";
    return false;
  }
  Collector c(lines);
  XML_SetUserData(parser, &c);
  XML_SetElementHandler(
      parser,
      [](void* u, const XML_Char* name, const XML_Char** attrs) {
        static_cast<Collector*>(u)->Start(name, attrs);
      },
      [](void* u, const XML_Char* name) { static_cast<Collector*>(u)->End(name); });
  XML_SetCharacterDataHandler(parser, [](void* u, const XML_Char* s, int len) {
    static_cast<Collector*>(u)->Chars(std::string_view(s, size_t(len)));
  });
  // The final 1 marks this as the whole input, so a packet cut short is an error. Lines emitted
  // before an error stay in lines.
  bool ok = XML_Parse(parser, packet.data(), int(packet.size()), 1) == XML_STATUS_OK;
  if (!ok && error) {
    *error = "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
             XML_ErrorString(XML_GetErrorCode(parser));
  }
  // Freed only after the error message is built, which needs the parser for its line number and
  // code.
  XML_ParserFree(parser);
  return ok;
}

}  // namespace xmltext
