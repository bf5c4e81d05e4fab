// Thin, non-owning XML wrappers over tinyxml2. Only the document owns
// anything; elements and attributes are views that live no longer than it.
#include <new>
#include <string>

#include "KxFileUtil.h"

std::string KxXmlAttribute::Value() const {
    if (attribute_ == nullptr) return std::string();
    const char* text = attribute_->Value();
    return text != nullptr ? std::string(text) : std::string();
}

bool KxXmlElement::IsElementNull() const { return element_ == nullptr; }

KxXmlElement KxXmlElement::FirstNode(const std::string& name) const {
    if (element_ == nullptr) return KxXmlElement();
    return KxXmlElement(element_->FirstChildElement(name.empty() ? nullptr : name.c_str()));
}

// Same rule as FirstNode: an empty name means the first attribute of any name.
KxXmlAttribute KxXmlElement::FirstAttribute(const std::string& name) const {
    if (element_ == nullptr) return KxXmlAttribute();
    if (name.empty()) return KxXmlAttribute(element_->FirstAttribute());
    return KxXmlAttribute(element_->FindAttribute(name.c_str()));
}

KxXMLDocument::~KxXMLDocument() { delete document_; }

KxXmlError KxXMLDocument::LoadFile(const std::string& path) {
    // A second load replaces the first document; views into it become invalid.
    delete document_;
    document_ = nullptr;
    auto* document = new (std::nothrow) tinyxml2::XMLDocument();
    if (document == nullptr) return tinyxml2::XML_ERROR_FILE_READ_ERROR;
    const tinyxml2::XMLError rc = document->LoadFile(path.c_str());
    if (rc != tinyxml2::XML_SUCCESS) {
        // A partly parsed tree must not be reachable through RootElement().
        delete document;
        return static_cast<KxXmlError>(rc);
    }
    document_ = document;
    return KX_XML_SUCCESS;
}

KxXmlElement KxXMLDocument::RootElement() const {
    if (document_ == nullptr) return KxXmlElement();
    return KxXmlElement(document_->RootElement());
}
