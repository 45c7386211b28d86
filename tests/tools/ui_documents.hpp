#pragma once
// The Designer documents the tools' tests hand to layout faces and panel-register, in one
// place so Qt's uic can be asked about exactly these.

namespace tools_test {

// A page whose splitter has two widgets and sizes with an empty part between the commas.
inline constexpr const char* page_ui = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Page</class>
 <widget class="QWidget" name="Page">
  <layout class="QVBoxLayout" name="rows">
   <item>
    <widget class="QSplitter" name="split">
     <property name="orientation"><enum>Qt::Horizontal</enum></property>
     <property name="splitter-sizes" stdset="0"><string>100,,200</string></property>
     <widget class="QLabel" name="left"><property name="text"><string>Left pane</string></property></widget>
     <widget class="QPushButton" name="right"><property name="text"><string>Go</string></property></widget>
    </widget>
   </item>
  </layout>
 </widget>
</ui>
)";

// The least a registered layout can be: one empty widget.
inline constexpr const char* bare_ui = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Bare</class><widget class="QWidget" name="Bare"/></ui>
)";

// Well-formed, but its layout class exists nowhere: uic writes code for it, Qt's builder
// cannot make it at run time.
inline constexpr const char* unknown_layout_ui =
    "<ui version=\"4.0\"><widget class=\"QWidget\" name=\"f\"><layout "
    "class=\"QNoSuchLayout\"><item><widget class=\"QLabel\" name=\"x\"/></item>"
    "</layout></widget></ui>";

// Cut off mid-element: no tool can read it.
inline constexpr const char* cut_ui = "<ui><widget class=";

}  // namespace tools_test
