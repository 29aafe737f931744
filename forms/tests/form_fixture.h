// The program's two windows, built and shown as at start-up, with helpers to make heightmap
// files and to know what the library makes of them.
#pragma once

#include "Unit1.h"
#include "Unit2.h"
#include "bitmaps.h"
#include "messages.h"
#include "modal_answerer.h"
#include "picture.h"
#include "qt_helpers.h"
#include "scratch_files.h"
#include "shelltreeview.h"
#include "timage.h"

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

inline std::string local(const QString& name)
{
    return QFile::encodeName(name).toStdString();
}

// The shared helpers, for files named as Qt names them.
inline std::vector<std::uint8_t> readBytes(const QString& path)
{
    return test_support::readBytes(local(path));
}

inline void writeBytes(const QString& path, std::string_view bytes)
{
    test_support::writeText(local(path), bytes);
}

inline void writeHeightmap(const QString& path, int width, int height, unsigned seed)
{
    test_support::writeHeightmap(local(path), width, height, seed);
}

// The file Save should write for the heightmap at `path`.
inline std::vector<std::uint8_t> expectedNormalMapFile(const QString& path)
{
    return test_support::normalMapFileOf(local(path));
}

// The error report the program should show for loading `path`.
inline QString expectedLoadError(const QString& path)
{
    try {
        TPicture picture;
        picture.LoadFromFile(local(path));
    } catch (const std::exception& e) {
        return widgets::errorReportText(widgets::errorMessage(e));
    }
    return QStringLiteral("(loads without error)");
}

class Forms : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        widgets::setApplicationTitle(
            widgets::titleFromExecutable(QStringLiteral("/usr/bin/orvane")));
        form1 = std::make_unique<TForm1>();
        form2 = std::make_unique<TForm2>();
        form1->setForm2(form2.get());
        form1->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form1.get()));
    }

    template <class T>
    T* control(const char* name) const
    {
        T* found = form1->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    void click(const char* button)
    {
        QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton);
    }
    QString file(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

    widgets::TImage* image1() const { return control<widgets::TImage>("Image1"); }
    widgets::TImage* image2() const { return control<widgets::TImage>("Image2"); }
    widgets::TShellTreeView* tree() const
    {
        return control<widgets::TShellTreeView>("ShellTreeView1");
    }

    QTemporaryDir dir;
    // As at start-up: the main window first, then the About window.
    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TForm2> form2;
};

}  // namespace orvane::testing
