/* The project's own web-gui page: the HTML page and the script that speaks the web form protocol
 * (src/web/page/), built into the library so that a web-gui application built without a page of its
 * own carries this one. The bytes are static and never change while the program runs. */
#ifndef QARVI_WEB_WEB_PAGE_H
#define QARVI_WEB_WEB_PAGE_H

#include <span>
#include <string_view>

namespace yl_web_page {

inline constexpr std::string_view kEntryName = "index.html";
inline constexpr std::string_view kScriptName = "qarvi_page.js";

struct PageFile {
  std::string_view name;  // the file name, as the page refers to it
  std::string_view bytes;
};

// Every file of the page, the entry and the script among them.
std::span<const PageFile> page_files();

}  // namespace yl_web_page

#endif
