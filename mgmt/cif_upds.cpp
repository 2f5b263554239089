// The pop-up script and styles of the pages that _HTML writes: the
// functions that the management pages' links call to show a tool tip or a
// menu at the mouse, and the hidden layers of the explorer's view and
// partition-state pop-ups.  The text is fixed: the pages and their other
// scripts call these names, so the names, offsets and element ids must
// stay as they are.
#include "mgmt/cif_show.h"

#include "cif/cif_out.h"

#include <string>

namespace {

// The script, one line per element of the array (each written with its
// line end).  Three kinds of browser document are served: one with layers,
// one with document.all, and one with only getElementById.  Elements are
// found by name in the document's collection, never by evaluating a text.
constexpr const char *cifupds__script[] = {
    "<SCRIPT LANGUAGE=\"JavaScript1.2\">",
    "<!--",
    "var docObj = (document.layers) ? 'document' : 'document.all';",
    "var styleObj = (document.layers) ? '' : '.style';",
    "function popUpElem(currElem) {",
    "  var holder = (docObj == 'document') ? document.layers : document.all;",
    "  return (styleObj == '') ? holder[currElem] : holder[currElem].style;",
    "}",
    "function popUp(evt, currElem) {",
    "  if (document.layers || document.all) {",
    "    var popUpWin = popUpElem(currElem);",
    "    if (evt == null || evt.type == 'mouseout') {",
    "      popUpWin.visibility = 'hidden';",
    "      return;",
    "    }",
    "    var topVal, leftVal;",
    "    if (document.layers) {",
    "      topVal = evt.pageY - 90;",
    "      leftVal = evt.pageX - 250;",
    "    } else {",
    "      topVal = evt.y - 90;",
    "      leftVal = evt.x - 250;",
    "      popUpWin.zIndex = 100;",
    "    }",
    "    if (leftVal < 2) leftVal = 2;",
    "    popUpWin.top = topVal;",
    "    popUpWin.left = leftVal;",
    "    popUpWin.visibility = 'visible';",
    "  } else if (document.getElementById) {",
    "    var elem = document.getElementById(currElem);",
    "    if (evt == null || evt.type == 'mouseout') {",
    "      elem.style.display = 'none';",
    "      return;",
    "    }",
    "    elem.style.display = 'block';",
    "    elem.style.visibility = 'visible';",
    "    elem.style.left = (evt.x - 125) + 'px';",
    "    elem.style.top = (evt.y + 2) + 'px';",
    "  }",
    "}",
    "var timerId = false;",
    "var toolTipVisible = false;",
    "function tipOn(evt, currElem) {",
    "  if (timerId) clearTimeout(timerId);",
    "  var topVal, leftVal;",
    "  if (document.all) {",
    "    topVal = evt.clientY + document.body.scrollTop - 45;",
    "    leftVal = evt.clientX + document.body.scrollLeft - 400;",
    "  } else {",
    "    topVal = evt.pageY - 45;",
    "    leftVal = evt.pageX - 350;",
    "  }",
    "  if (leftVal < 2) leftVal = 2;",
    "  timerId = setTimeout(function () { showTip(topVal, leftVal, currElem); }, 400);",
    "}",
    "function tipOff(evt, currElem) {",
    "  if (timerId) clearTimeout(timerId);",
    "  timerId = false;",
    "  if (toolTipVisible) hideTip(evt, currElem);",
    "}",
    "function showTip(topVal, leftVal, currElem) {",
    "  if (document.all) {",
    "    var tip = popUpElem(currElem);",
    "    tip.top = topVal;",
    "    tip.left = leftVal;",
    "    tip.visibility = 'visible';",
    "  } else if (document.getElementById) {",
    "    var elem = document.getElementById(currElem);",
    "    elem.style.top = topVal + 'px';",
    "    elem.style.left = leftVal + 'px';",
    "    elem.style.display = 'block';",
    "    elem.style.visibility = 'visible';",
    "  }",
    "  toolTipVisible = true;",
    "}",
    "function hideTip(evt, currElem) {",
    "  if (document.all) {",
    "    popUpElem(currElem).visibility = 'hidden';",
    "  } else if (document.getElementById) {",
    "    var elem = document.getElementById(currElem);",
    "    elem.style.visibility = 'hidden';",
    "    elem.style.display = 'none';",
    "  }",
    "  toolTipVisible = false;",
    "}",
    "//-->",
    "</SCRIPT>",
};

// The elements that the explorer's pages show as pop-ups: hidden until a
// link shows one.
constexpr const char *cifupds__hidden_ids[] = {
    "viewsimple",         "viewcluster",        "viewpartition",      "viewptncluster",    "viewclspartition",
    "ptnstatewttrok",     "ptnstatewtquorum",   "ptnstatelclrec",     "ptnstatelclrecfail", "ptnstatelclrecicpl",
    "ptnstatelclreccpl",  "ptnstateshdrec",     "ptnstateshdrecfail", "ptnstateshdrecicpl", "ptnstateshdreccpl",
    "ptnstatecatchup",    "ptnstatestandby",    "ptnstateactive",     "ptnstatepriact",    "ptnstatesecact",
    "ptnstateremember",   "ptnstatenoservers",  "ptnstaterundown",    "ptnstateunknown",
};

} // namespace

extern "C" void cifupds_write_popup_script(void)
{
    // One text, one write: the page head is written by whole pieces.
    std::string text;
    text.reserve(6000);
    for (const char *line : cifupds__script) {
        text += line;
        text += '\n';
    }
    text += "<style>\n"
            ".ZebPopup { background-color: #ffff99; layer-background-color: #ffff99; width: 350px; "
            "color: #333333; font-family: sans-serif; font-size: smaller; "
            "border: 2px solid #999999; padding: 5px }\n"
            ".BrwsrZebPopup { background-color: #ffff99; layer-background-color: #ffff99; width: 250px; "
            "color: #333333; font-family: sans-serif; font-size: smaller; "
            "border: 2px solid #999999; padding: 5px; text-align: center}\n";
    for (const char *id : cifupds__hidden_ids) {
        text += '#';
        text += id;
        text += "  { position: absolute; visibility: hidden }\n";
    }
    text += "</style>\n";
    write_string(1, text.c_str());
}
