// Interface of the host's file-utility library (KxFileUtil): registry values,
// installation-relative paths and thin XML wrappers over tinyxml2.
#pragma once

#include <string>

#include <tinyxml2.h>

#include "Win32.h"

class Registry {
public:
    // True only when a value of the matching kind (integer / string) exists.
    static bool GetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, int& value,
                         REGSAM access);
    static bool GetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName,
                         std::wstring& value, REGSAM access);
    // Creates or replaces the value, and so the key.
    static bool SetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, const int& value,
                         REGSAM access);
    static bool SetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName,
                         const std::wstring& value, REGSAM access);
};

class FileInfo {
public:
    // fullPath = installation folder joined with relativePath (either
    // separator accepted; a trailing separator stays).
    static bool GetSelfFullFilePath(std::wstring& fullPath, const std::wstring& relativePath);
    static bool GetSelfFullFilePath(std::string& fullPath, const std::string& relativePath);
};

using KxXmlError = int;
constexpr KxXmlError KX_XML_SUCCESS = 0;

class KxXmlAttribute {
public:
    KxXmlAttribute() = default;
    explicit KxXmlAttribute(const tinyxml2::XMLAttribute* attribute) : attribute_(attribute) {}
    // The attribute's text; empty for a missing attribute.
    std::string Value() const;

private:
    const tinyxml2::XMLAttribute* attribute_ = nullptr;
};

class KxXmlElement {
public:
    KxXmlElement() = default;
    KxXmlElement(tinyxml2::XMLElement* element) : element_(element) {}  // NOLINT: implicit by design
    bool IsElementNull() const;
    // First child element of that name; any name when empty.
    KxXmlElement FirstNode(const std::string& name) const;
    KxXmlAttribute FirstAttribute(const std::string& name) const;

private:
    tinyxml2::XMLElement* element_ = nullptr;
};

class KxXMLDocument {
public:
    KxXMLDocument() = default;
    ~KxXMLDocument();
    KxXMLDocument(const KxXMLDocument&) = delete;
    KxXMLDocument& operator=(const KxXMLDocument&) = delete;

    // KX_XML_SUCCESS (0) on success, the parser's error code otherwise.
    KxXmlError LoadFile(const std::string& path);
    KxXmlElement RootElement() const;

private:
    tinyxml2::XMLDocument* document_ = nullptr;
};
