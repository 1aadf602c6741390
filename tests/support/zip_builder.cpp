/*
 * Builds archives through libzip in a scratch file and returns them as byte strings, which the
 * with... functions then patch in place. Each patch finds its entry through the central directory,
 * whose record gives the offset of the local header, and overwrites fixed-offset fields or data.
 * An entry that is not found fails the test and leaves the archive unchanged.
 */
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>

#include "support/files.h"

namespace testsupport {

namespace {

constexpr char kCentralSignature[] = "PK\1\2";
constexpr uint16_t kImplodeMethod = 6;

// Goes from the highest byte down, so bytes 34 12 (hex) with width 2 give 0x1234. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended.
uint32_t readLittle(const std::string& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
    }
    return value;
}

void writeLittle16(std::string& bytes, size_t at, uint16_t value) {
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>(value >> 8);
}

// Offset of the local header of entry `name`, found through the central
// directory; npos when the archive has no such entry.
size_t localHeaderOf(const std::string& zip, const std::string& name, size_t* centralOut) {
    for (size_t at = zip.find(kCentralSignature, 0, 4); at != std::string::npos;
         at = zip.find(kCentralSignature, at + 4, 4)) {
        // In a central record the name length is at offset 28, the local header's offset at 42,
        // and the name itself follows the 46 fixed bytes.
        size_t nameLength = readLittle(zip, at + 28, 2);
        if (zip.compare(at + 46, nameLength, name) == 0 && nameLength == name.size()) {
            if (centralOut != nullptr) *centralOut = at;
            return readLittle(zip, at + 42, 4);
        }
    }
    ADD_FAILURE() << "no entry named " << name << " in the archive";
    return std::string::npos;
}

void writeLittle32(std::string& bytes, size_t at, uint32_t value) {
    writeLittle16(bytes, at, static_cast<uint16_t>(value & 0xFFFF));
    writeLittle16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace

std::string buildZip(const std::vector<ZipEntry>& entries) {
    TempDir scratch;
    std::string path = scratch.file("package.zip");
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        ADD_FAILURE() << "zip_open for writing failed: " << error;
        return "";
    }
    for (const ZipEntry& entry : entries) {
        if (entry.directory) {
            // The raw flag makes the library store the name bytes without checking or converting
            // their encoding.
            if (zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW) < 0) {
                ADD_FAILURE() << "zip_dir_add(" << entry.name << "): " << zip_strerror(archive);
            }
            continue;
        }
        // The library reads the data at zip_close; the entries outlive it.
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
            // The archive takes ownership of the source only when the add succeeds, so a failed
            // add must free it here.
            zip_source_free(source);
            ADD_FAILURE() << "zip_file_add(" << entry.name << "): " << zip_strerror(archive);
            continue;
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) {
        ADD_FAILURE() << "zip_close failed: " << zip_strerror(archive);
        // A failed zip_close leaves the archive open, and zip_discard releases it without writing.
        zip_discard(archive);
        return "";
    }
    // An archive without entries is not written at all by the library;
    // the empty end record is what other tools write for it.
    if (entries.empty()) return std::string("PK\5\6", 4) + std::string(18, '\0');
    return readFile(path);
}

std::string withUnsupportedMethod(std::string zip, const std::string& name) {
    size_t central = 0;
    size_t local = localHeaderOf(zip, name, &central);
    if (local == std::string::npos) return zip;
    // The method sits two bytes later in the central record, which has an extra version field
    // before it.
    writeLittle16(zip, central + 10, kImplodeMethod);
    writeLittle16(zip, local + 8, kImplodeMethod);
    return zip;
}

std::string withCorruptData(std::string zip, const std::string& name) {
    size_t local = localHeaderOf(zip, name, nullptr);
    if (local == std::string::npos) return zip;
    // The data follows the 30 fixed bytes, the name and the extra field. For "a.bin" without an
    // extra field it starts at local + 35. Lengths come from the local header because its extra
    // field can differ from the central one.
    size_t data = local + 30 + readLittle(zip, local + 26, 2) + readLittle(zip, local + 28, 2);
    // XOR with a nonzero value changes any byte, so 0x00 becomes 0x55.
    zip.at(data) = static_cast<char>(zip.at(data) ^ 0x55);
    return zip;
}

std::string withDeclaredSize(std::string zip, const std::string& name, uint32_t size) {
    size_t central = 0;
    size_t local = localHeaderOf(zip, name, &central);
    if (local == std::string::npos) return zip;
    // Only the uncompressed size changes; the compressed size and the CRC keep their values.
    writeLittle32(zip, central + 24, size);
    writeLittle32(zip, local + 22, size);
    return zip;
}

}  // namespace testsupport
