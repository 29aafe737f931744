/*
 * Runs the main window's batch conversion against a table of cases. Each case fills a temporary
 * folder, and the expected messages and output bytes are worked out before the run. The test then
 * sets the range through the controls, clicks Convert, and compares the messages, the normalmap
 * files and the progress bar with the case. Expected outputs come from the input files, so inputs
 * must be written first.
 */
#include "form_fixture.h"

#include <QDir>

#include <map>
#include <set>

namespace orvane::testing {
namespace {

enum class Entry {
    Heightmap,  // a valid heightmap file
    Folder,     // a folder of that name
    Damaged,    // a file that is no bitmap
    Empty,      // a 0-byte file
    OldOutput,  // a stale normal map to be replaced
};

// One row of the table. The numbers are kept as text because some cases test how the fields are
// parsed. With a null prefix, first and last are ignored. The name and file pointers are not owned
// and must outlive the test run.
struct SeriesCase {
    const char* name;
    const char* prefix;  // nullptr: leave the window's defaults ("test_", "1", "30")
    const char* first;
    const char* last;
    std::vector<std::pair<const char*, Entry>> files;
    // Messages in order: the text of a ShowMessage, or "!" + file name for the error report
    // that loading that file raises.
    std::vector<const char*> messages;
    std::set<int> outputs;  // numbers whose normalmap file must equal the library's conversion
    int progress;           // the bar after the run; it stands at 55 before

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const SeriesCase& c, std::ostream* out) { *out << c.name; }
};

// These three must match the texts in ConvertSeries character for character, including the
// backquote and the double space.
const char* const kMissing = "The requested file couldn`t be received!";
const char* const kFirst = "No valid Value inserted in:  \"First number\"";
const char* const kLast = "No valid Value inserted in:  \"Last number\"";

// Lists 28 of the 30 default input files, leaving out 7 and 30. The strings are static because the
// returned pairs hold only pointers into them; a second call would clear them and leave the first
// result dangling.
std::vector<std::pair<const char*, Entry>> defaultSeriesWithGaps()
{
    static std::vector<std::string> names;
    names.clear();
    for (int n = 1; n <= 30; ++n)
        if (n != 7 && n != 30)  // the last one missing too: the bar still moves for it
            names.push_back("test_" + std::to_string(n) + ".bmp");
    // Pointers are taken only once names is complete: a push_back that reallocates moves the
    // strings, and short ones keep their characters inside the object.
    std::vector<std::pair<const char*, Entry>> files;
    for (const auto& name : names)
        files.emplace_back(name.c_str(), Entry::Heightmap);
    return files;
}

// Both ends are included: range(7, 10) gives 7, 8, 9 and 10. The result is empty when from is
// above to.
std::set<int> range(int from, int to, std::set<int> except = {})
{
    std::set<int> numbers;
    for (int n = from; n <= to; ++n)
        if (!except.count(n))
            numbers.insert(n);
    return numbers;
}

class Batch : public Forms, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(Batch, ConvertsTheSeries)
{
    const SeriesCase& c = GetParam();
    // Goes up with each heightmap, so sizes differ from one to the next: 9x7, 10x8, 11x9, 12x7 and
    // so on, repeating after 15. A map saved under a neighbour's number therefore fails the byte
    // comparison.
    unsigned seed = 0;
    for (const auto& [name, kind] : c.files) {
        const QString path = file(name);
        switch (kind) {
            case Entry::Heightmap:
                writeHeightmap(path, 9 + static_cast<int>(seed % 5), 7 + static_cast<int>(seed % 3),
                               seed);
                ++seed;
                break;
            case Entry::Folder:
                ASSERT_TRUE(QDir(dir.path()).mkdir(QString::fromUtf8(name)));
                break;
            case Entry::Damaged:
                writeBytes(path, "BM but nothing a bitmap needs");
                break;
            case Entry::Empty:
                writeBytes(path, "");
                break;
            case Entry::OldOutput:
                writeBytes(path, "stale");
                break;
        }
    }
    std::vector<QString> wantMessages;
    // The mark is only a tag of the table: "!test_3.bmp" becomes the load error expected for
    // test_3.bmp in the temporary folder.
    for (const char* m : c.messages)
        wantMessages.push_back(m[0] == '!' ? expectedLoadError(file(m + 1)) : QString::fromUtf8(m));
    std::map<int, std::vector<std::uint8_t>> wantOutputs;
    // Builds the input name as the window should: prefix "h" and number -2 give h-2.bmp.
    for (int n : c.outputs)
        wantOutputs[n] = expectedNormalMapFile(file(
            (std::string(c.prefix ? c.prefix : "test_") + std::to_string(n) + ".bmp").c_str()));

    // A real click, since setChecked() would not send the clicked signal that CheckBox1Click needs
    // to switch the mode.
    QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton);
    ASSERT_TRUE(tree()->setPath(dir.path()));
    if (c.prefix != nullptr) {
        control<QLineEdit>("Edit2")->setText(QString::fromUtf8(c.prefix));
        control<QLineEdit>("Edit3")->setText(QString::fromUtf8(c.first));
        control<QLineEdit>("Edit4")->setText(QString::fromUtf8(c.last));
    }
    // No case that enters the loop ends at 55, so finding 55 afterwards shows that the run stopped
    // at the number check.
    control<QProgressBar>("ProgressBar1")->setValue(55);

    // Has to exist before the click, because the message boxes open while the run is in progress.
    ModalAnswerer answerer;
    click("Button1");

    // Fatal on a mismatch, as the loop below indexes both lists by the same i.
    ASSERT_EQ(answerer.messages.size(), wantMessages.size())
        << answerer.messageTexts().join(u'|').toStdString();
    for (std::size_t i = 0; i < wantMessages.size(); ++i) {
        // Load errors come through guarded's report with the critical icon, ShowMessage texts with
        // none.
        const bool error = c.messages[i][0] == '!';
        EXPECT_EQ(answerer.messages[i],
                  (SeenMessage{QStringLiteral("orvane"), wantMessages[i],
                               error ? QMessageBox::Critical : QMessageBox::NoIcon, 1, true}))
            << i;
    }
    std::set<QString> written;
    // A file still holding "stale" does not count as written, so an old output that was not
    // replaced shows up as missing from the set.
    for (const QString& name :
         QDir(dir.path()).entryList({QStringLiteral("normalmap*")}, QDir::Files))
        if (readBytes(dir.filePath(name)) != std::vector<std::uint8_t>{'s', 't', 'a', 'l', 'e'})
            written.insert(name);
    std::set<QString> wantWritten;
    for (const auto& [n, bytes] : wantOutputs) {
        const QString name = QStringLiteral("normalmap%1.bmp").arg(n);
        wantWritten.insert(name);
        EXPECT_EQ(readBytes(dir.filePath(name)), bytes) << name.toStdString();
    }
    // Comparing whole sets also catches a normalmap file written for a number that should have
    // none, which the loop above would not notice.
    EXPECT_EQ(written, wantWritten);
    EXPECT_EQ(control<QProgressBar>("ProgressBar1")->value(), c.progress);
}

// The bar shows how far n has come from first to last. In DamagedFileEndsTheRun, number 3 of 1 to
// 5 throws before its update, so the value for 2 remains: 1 of 4 steps, 25. EmptyFileEndsTheRun
// stops after number 1, at 0, and a single-number range also ends at 0. In the default series, 30
// is missing but still brings the bar to 100. Number fields accept a leading blank and "$A" for
// 10, but refuse a trailing blank. Case names become test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Series, Batch,
    ::testing::Values(
        SeriesCase{"DefaultsWithGaps",
                   nullptr,
                   "",
                   "",
                   defaultSeriesWithGaps(),
                   {kMissing, kMissing},
                   range(1, 30, {7, 30}),
                   100},
        SeriesCase{"NegativeNumbers",
                   "h",
                   "-2",
                   "0",
                   {{"h-2.bmp", Entry::Heightmap},
                    {"h-1.bmp", Entry::Heightmap},
                    {"h0.bmp", Entry::Heightmap}},
                   {},
                   {-2, -1, 0},
                   100},
        SeriesCase{"FirstEqualsLast",
                   "test_",
                   "4",
                   "4",
                   {{"test_4.bmp", Entry::Heightmap}, {"test_5.bmp", Entry::Heightmap}},
                   {},
                   {4},
                   0},
        SeriesCase{"LastBelowFirst",
                   "test_",
                   "5",
                   "4",
                   {{"test_4.bmp", Entry::Heightmap}, {"test_5.bmp", Entry::Heightmap}},
                   {},
                   {},
                   55},
        SeriesCase{"BothNumbersInvalid",
                   "test_",
                   "one",
                   "",
                   {{"test_1.bmp", Entry::Heightmap}},
                   {kFirst, kLast},
                   {},
                   55},
        SeriesCase{"HexAndLeadingBlank",
                   "test_",
                   " 7",
                   "$A",
                   {{"test_7.bmp", Entry::Heightmap},
                    {"test_8.bmp", Entry::Heightmap},
                    {"test_9.bmp", Entry::Heightmap},
                    {"test_10.bmp", Entry::Heightmap}},
                   {},
                   range(7, 10),
                   100},
        SeriesCase{"TrailingBlankRefused",
                   "test_",
                   "7 ",
                   "8",
                   {{"test_7.bmp", Entry::Heightmap}, {"test_8.bmp", Entry::Heightmap}},
                   {kFirst},
                   {},
                   55},
        SeriesCase{"FolderNamedLikeInputIsMissing",
                   "test_",
                   "1",
                   "3",
                   {{"test_1.bmp", Entry::Heightmap},
                    {"test_2.bmp", Entry::Folder},
                    {"test_3.bmp", Entry::Heightmap}},
                   {kMissing},
                   {1, 3},
                   100},
        SeriesCase{"ExistingOutputReplaced",
                   "test_",
                   "1",
                   "2",
                   {{"test_1.bmp", Entry::Heightmap},
                    {"test_2.bmp", Entry::Heightmap},
                    {"normalmap2.bmp", Entry::OldOutput}},
                   {},
                   {1, 2},
                   100},
        SeriesCase{"DamagedFileEndsTheRun",
                   "test_",
                   "1",
                   "5",
                   {{"test_1.bmp", Entry::Heightmap},
                    {"test_2.bmp", Entry::Heightmap},
                    {"test_3.bmp", Entry::Damaged},
                    {"test_4.bmp", Entry::Heightmap},
                    {"test_5.bmp", Entry::Heightmap}},
                   {"!test_3.bmp"},
                   {1, 2},
                   25},
        SeriesCase{"EmptyFileEndsTheRun",
                   "test_",
                   "1",
                   "3",
                   {{"test_1.bmp", Entry::Heightmap},
                    {"test_2.bmp", Entry::Empty},
                    {"test_3.bmp", Entry::Heightmap}},
                   {"!test_2.bmp"},
                   {1},
                   0}),
    [](const ::testing::TestParamInfo<SeriesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::testing
