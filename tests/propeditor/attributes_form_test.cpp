// The attribute editor: the editor chosen for each kind of attribute, help text, and edits
// written straight to the attribute set.

#include "propeditor/AttributesForm.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// A small attribute set with one row of each kind, recording every set.
struct Fixa : IMAttributes {
  struct A { std::string tipo, def, valores, ajuda, valor; };
  std::vector<std::pair<std::string, A>> attrs = {
      {"fixo", {"option_fixed", "A", "A,B,C", "pick one", "B"}},
      {"livre", {"option", "", "x, y", "", ""}},
      {"opcao", {"option", "x", "x,y z,\"q\"", "options", ""}},
      {"flag", {"bool", "false", "", "a flag", "true"}},
      {"texto", {"string", "", "", "free text", "abc"}},
  };
  std::vector<std::pair<std::string, std::string>> sets;
  A* find(const std::string& n) {
    for (auto& [k, a] : attrs) if (k == n) return &a;
    return nullptr;
  }
  MResult AttributesInfoGetCount(int& c) override { c = int(attrs.size()); return {}; }
  MResult AttributesInfoGetByIndex(int i, std::string& n) override { n = attrs.at(i).first; return {}; }
  MResult AttributesInfoGet(const std::string& n, int k, std::string& t) override {
    A* a = find(n);
    if (!a) return MResult::Fail("unknown");
    t = k == 0 ? a->ajuda : k == 1 ? a->tipo : k == 2 ? a->def : a->valores;
    return {};
  }
  MResult AttributesHave(const std::string& n, bool& h, std::string& v) override {
    A* a = find(n);
    v = a ? a->valor : "";
    h = !v.empty();
    return {};
  }
  MResult AttributesStringSet(const std::string& n, const std::string& v) override {
    sets.emplace_back(n, v);
    if (A* a = find(n)) a->valor = v;
    return {};
  }
  MResult AttributesStringGet(const std::string& n, std::string& v) override {
    A* a = find(n);
    v = a ? a->valor : "";
    return {};
  }
  MResult AttributesBoolGet(const std::string&, bool& v) override { v = false; return {}; }
};

QTableWidget* grade(TFRmAttributes& f) { return f.findChild<QTableWidget*>("propsEditorList"); }
int linha(QTableWidget* g, const QString& nome) {
  for (int r = 0; r < g->rowCount(); ++r)
    if (g->item(r, 0)->text() == nome) return r;
  return -1;
}
QStringList itens(QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

TEST(AttributesForm, EditorFollowsTheAttributeKind) {
  auto attrs = std::make_shared<Fixa>();
  TFRmAttributes f;
  f.WriterProps = attrs;
  f.UpdateList();
  auto* g = grade(f);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->rowCount(), 5);
  EXPECT_EQ(g->horizontalHeaderItem(0)->text(), "Name");
  EXPECT_EQ(g->horizontalHeaderItem(1)->text(), "Value");

  auto* fixo = qobject_cast<QComboBox*>(g->cellWidget(linha(g, "fixo"), 1));
  ASSERT_NE(fixo, nullptr);
  EXPECT_FALSE(fixo->isEditable());
  EXPECT_EQ(itens(fixo), QStringList({"A", "B", "C"}));
  EXPECT_EQ(fixo->currentText(), "B");

  // Empty value and empty default: a plain cell, not a list.
  EXPECT_NE(qobject_cast<QLineEdit*>(g->cellWidget(linha(g, "livre"), 1)), nullptr);

  // Empty value shows the default; split only at commas, spaces and quotes kept.
  auto* opcao = qobject_cast<QComboBox*>(g->cellWidget(linha(g, "opcao"), 1));
  ASSERT_NE(opcao, nullptr);
  EXPECT_TRUE(opcao->isEditable());
  EXPECT_EQ(itens(opcao), QStringList({"x", "y z", "\"q\""}));
  EXPECT_EQ(opcao->currentText(), "x");

  auto* flag = qobject_cast<QComboBox*>(g->cellWidget(linha(g, "flag"), 1));
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->isEditable());
  EXPECT_EQ(itens(flag), QStringList({"true", "false"}));
  EXPECT_EQ(flag->currentText(), "true");

  auto* texto = qobject_cast<QLineEdit*>(g->cellWidget(linha(g, "texto"), 1));
  ASSERT_NE(texto, nullptr);
  EXPECT_EQ(texto->text(), "abc");
  EXPECT_TRUE(attrs->sets.empty()) << "filling the grid sets nothing";
}

TEST(AttributesForm, EveryKeystrokeAndChoiceIsApplied) {
  auto attrs = std::make_shared<Fixa>();
  TFRmAttributes f;
  f.WriterProps = attrs;
  f.UpdateList();
  auto* g = grade(f);
  auto* livre = qobject_cast<QLineEdit*>(g->cellWidget(linha(g, "livre"), 1));
  QTest::keyClicks(livre, "ab");
  ASSERT_EQ(attrs->sets.size(), 2u);
  EXPECT_EQ(attrs->sets[0], (std::pair<std::string, std::string>{"livre", "a"}));
  EXPECT_EQ(attrs->sets[1], (std::pair<std::string, std::string>{"livre", "ab"}));
  attrs->sets.clear();
  qobject_cast<QComboBox*>(g->cellWidget(linha(g, "fixo"), 1))->setCurrentIndex(2);
  ASSERT_EQ(attrs->sets.size(), 1u);
  EXPECT_EQ(attrs->sets[0], (std::pair<std::string, std::string>{"fixo", "C"}));
}

TEST(AttributesForm, SelectingARowShowsItsHelp) {
  auto attrs = std::make_shared<Fixa>();
  TFRmAttributes f;
  f.WriterProps = attrs;
  f.UpdateList();
  auto* g = grade(f);
  auto* memo = f.findChild<QPlainTextEdit*>("Memo1");
  ASSERT_NE(memo, nullptr);
  g->setCurrentCell(linha(g, "fixo"), 0);
  EXPECT_EQ(memo->toPlainText(), "pick one");
  g->setCurrentCell(linha(g, "livre"), 0);
  EXPECT_EQ(memo->toPlainText(), "");
}

// On the real writer: an edit of the video codec's bit rate reaches its configuration.
TEST(AttributesForm, EditReachesTheWritersAttribute) {
  auto w = MWriterCreate();
  MAttributesPtr fmt;
  ASSERT_TRUE(w->ConfigSet("format", "UDP (MPEG-TS)", fmt).ok());
  std::string nome;
  MAttributesPtr video;
  ASSERT_TRUE(w->ConfigGet("format::video", nome, video).ok());
  TFRmAttributes f;
  f.WriterProps = video;
  f.UpdateList();
  auto* g = grade(f);
  const int r = linha(g, "b");
  ASSERT_GE(r, 0);
  QWidget* cell = g->cellWidget(r, 1);
  if (auto* e = qobject_cast<QLineEdit*>(cell)) {
    e->clear();
    QTest::keyClicks(e, "3M");
  } else {
    auto* c = qobject_cast<QComboBox*>(cell);
    ASSERT_NE(c, nullptr);
    c->setEditText("3M");
  }
  std::string all;
  w->ConfigGetAll(1, all);
  EXPECT_NE(all.find("video::b='3M'"), std::string::npos) << all;
}

}  // namespace
