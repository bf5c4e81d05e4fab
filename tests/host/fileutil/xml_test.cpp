// The XML wrappers: loading, navigation, missing nodes and attributes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KxFileUtil.h"

namespace fs = std::filesystem;

namespace {

// Exercises KxXMLDocument on files written into a temporary folder, and the elements and
// attributes it hands out. Write returns the path that goes to LoadFile; from there RootElement,
// FirstNode and FirstAttribute lead down to a text read with Value. A step that finds nothing
// gives a null element or an empty text, so a chain of calls can be checked once at its end. Each
// load replaces the document, and after a failed one there is no root.
class XmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/smartcam-xmltest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const std::string& content) const {
        const fs::path path = dir_ / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path dir_;
};

// Other stands before FPSControl, so a search by name and a search for any name must give
// different elements.
const char kFpsControl[] =
    "<?xml version=\"1.0\"?>\n"
    "<!-- frame dropping -->\n"
    "<Config>\n"
    "  text before\n"
    "  <!-- a comment is not an element -->\n"
    "  <Other value=\"x\"/>\n"
    "  <FPSControl enable=\"1\" rate=\"3\" empty=\"\"/>\n"
    "</Config>\n";

TEST_F(XmlTest, NavigatesElementsAndAttributes) {
    KxXMLDocument doc;
    ASSERT_EQ(doc.LoadFile(Write("fps.xml", kFpsControl)), KX_XML_SUCCESS);
    const KxXmlElement root = doc.RootElement();
    ASSERT_FALSE(root.IsElementNull());

    // An empty name takes the first child element of any name, skipping text and comments.
    const KxXmlElement first = root.FirstNode("");
    ASSERT_FALSE(first.IsElementNull());
    // Only Other has an attribute named value, so this tells which element was taken.
    EXPECT_EQ(first.FirstAttribute("value").Value(), "x");

    const KxXmlElement fps = root.FirstNode("FPSControl");
    ASSERT_FALSE(fps.IsElementNull());
    EXPECT_EQ(fps.FirstAttribute("enable").Value(), "1");
    EXPECT_EQ(fps.FirstAttribute("rate").Value(), "3");
    // An attribute that is present but empty reads the same as the missing one below, so Value
    // alone cannot tell them apart.
    EXPECT_EQ(fps.FirstAttribute("empty").Value(), "");
    EXPECT_EQ(fps.FirstAttribute("").Value(), "1");  // any name: the first one
    EXPECT_EQ(fps.FirstAttribute("missing").Value(), "");
    EXPECT_EQ(fps.FirstAttribute("ENABLE").Value(), "");  // XML names are case-sensitive
}

TEST_F(XmlTest, MissingNodesGiveNullViewsThatStaySafe) {
    KxXMLDocument doc;
    ASSERT_EQ(doc.LoadFile(Write("fps.xml", kFpsControl)), KX_XML_SUCCESS);
    const KxXmlElement none = doc.RootElement().FirstNode("NoSuchNode");
    EXPECT_TRUE(none.IsElementNull());
    EXPECT_TRUE(none.FirstNode("").IsElementNull());
    // The second call is made on the null result of the first, so the null state must carry
    // through a chain.
    EXPECT_TRUE(none.FirstNode("x").FirstNode("y").IsElementNull());
    EXPECT_EQ(none.FirstAttribute("enable").Value(), "");
    EXPECT_TRUE(doc.RootElement().FirstNode("Other").FirstNode("").IsElementNull());  // a leaf
    EXPECT_TRUE(KxXmlElement().IsElementNull());
    EXPECT_EQ(KxXmlAttribute().Value(), "");

    const KxXMLDocument unloaded;
    EXPECT_TRUE(unloaded.RootElement().IsElementNull());
}

TEST_F(XmlTest, BadFilesReportTheParsersErrorAndHaveNoRoot) {
    struct Case {
        const char* name;
        const char* content;  // null: no such file
        tinyxml2::XMLError expected;
    };
    const Case cases[] = {
        {"missing.xml", nullptr, tinyxml2::XML_ERROR_FILE_NOT_FOUND},
        {"empty.xml", "", tinyxml2::XML_ERROR_EMPTY_DOCUMENT},
        {"mismatched.xml", "<a><b></a>", tinyxml2::XML_ERROR_MISMATCHED_ELEMENT},
        {"unclosed.xml", "<a><b/>", tinyxml2::XML_ERROR_PARSING},
        {"binary.xml", "\x01\x02\xFF<<<", tinyxml2::XML_ERROR_PARSING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For a null content the path is formed but nothing is written, which gives the missing
        // file of the first row.
        const std::string path = c.content != nullptr ? Write(c.name, c.content) : (dir_ / c.name).string();
        // A new document for each row, so a root found below could not come from an earlier row.
        KxXMLDocument doc;
        const KxXmlError rc = doc.LoadFile(path);
        EXPECT_NE(rc, KX_XML_SUCCESS);
        // For unclosed.xml and binary.xml any error code will do; the other rows must match their
        // code exactly.
        if (c.expected != tinyxml2::XML_ERROR_PARSING) {
            EXPECT_EQ(rc, c.expected);
        }
        // Holds for mismatched.xml as well, where the parser has already met an opening tag before
        // the error.
        EXPECT_TRUE(doc.RootElement().IsElementNull());
    }
    KxXMLDocument doc;
    EXPECT_NE(doc.LoadFile(dir_.string()), KX_XML_SUCCESS);  // a folder
    EXPECT_NE(doc.LoadFile(""), KX_XML_SUCCESS);
}

TEST_F(XmlTest, SecondLoadReplacesTheFirstDocument) {
    KxXMLDocument doc;
    ASSERT_EQ(doc.LoadFile(Write("one.xml", "<One a=\"1\"><Child/></One>")), KX_XML_SUCCESS);
    ASSERT_FALSE(doc.RootElement().FirstNode("Child").IsElementNull());
    ASSERT_EQ(doc.LoadFile(Write("two.xml", "<Two a=\"2\"/>")), KX_XML_SUCCESS);
    EXPECT_EQ(doc.RootElement().FirstAttribute("a").Value(), "2");
    // Two has no children, so a Child found here would be left over from the first document.
    EXPECT_TRUE(doc.RootElement().FirstNode("Child").IsElementNull());
    // A failed reload leaves no stale tree behind.
    EXPECT_NE(doc.LoadFile(Write("bad.xml", "<Three>")), KX_XML_SUCCESS);
    EXPECT_TRUE(doc.RootElement().IsElementNull());
}

}  // namespace
