/*
 * Builds the list by appending to one string, with no JSON library. ListText writes the braces,
 * commas and fixed keys itself and sends each string value through JsonString, while numbers and
 * booleans go in bare. An optional member brings its own comma with it, so leaving it out keeps
 * the text valid. Neither function can report an error.
 */
#include "tools/publish/list_json.h"

namespace publish {

std::string JsonString(const std::string& text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would compare as
        // negative, pass the test below 0x20 and come out as an escape.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            // The high and the low half as hex digits: a newline, 0x0A, ends in 0a.
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string ListText(const update::TManifest& manifest) {
    std::string out = "{\n";
    out += "  \"version\": " + JsonString(manifest.version) + ",\n";
    if (manifest.sequence != 0) {
        out += "  \"sequence\": " + std::to_string(manifest.sequence) + ",\n";
    }
    if (!manifest.channel.empty()) {
        out += "  \"channel\": " + JsonString(manifest.channel) + ",\n";
    }
    out += "  \"executable\": " + JsonString(manifest.executable) + ",\n";
    out += "  \"files\": [";
    // Written before an entry, not after it, so the last one gets no comma: a plain newline first,
    // then comma and newline.
    const char* separator = "\n";
    for (const update::TFile& file : manifest.files) {
        out += separator;
        out += "    {\"url\": " + JsonString(file.url);
        out += ", \"localfile\": " + JsonString(file.localfile);
        out += ", \"packedhash\": " + JsonString(file.packedhash);
        out += ", \"packedsize\": " + std::to_string(file.packedsize);
        out += ", \"unpackedhash\": " + JsonString(file.unpackedhash);
        out += ", \"unpackedsize\": " + std::to_string(file.unpackedsize);
        out += ", \"executable\": ";
        out += file.executable ? "true" : "false";
        // The tree first: "chunks" stays the entry's last member, as
        // launchers in between read it.
        const auto member = [&out](const char* name, const update::TChunks& chunks) {
            out += ", \"" + std::string(name) + "\": {\"index\": " + JsonString(chunks.index);
            out += ", \"indexhash\": " + JsonString(chunks.indexhash);
            out += ", \"indexsize\": " + std::to_string(chunks.indexsize) + "}";
        };
        if (file.hasChunkTree) {
            member("chunktree", file.chunkTree);
        }
        if (file.hasChunks) {
            member("chunks", file.chunks);
        }
        out += "}";
        separator = ",\n";
    }
    out += manifest.files.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

}  // namespace publish
