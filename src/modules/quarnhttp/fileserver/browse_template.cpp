// The built-in directory listing page.

#include <string>

#include "modules/quarnhttp/fileserver/browse.h"

namespace fileserver {

// Supplies the HTML page for directory listings as one template string, built on the first call
// and shared by later ones. Rendering starts with a fresh nonce that goes into the
// Content-Security-Policy header and onto the style and script tags; if they differ, the browser
// ignores those blocks. The page then prints breadcrumbs, counts and sort links, and shows the
// items as tiles when Layout is "grid", as a table otherwise. Names, paths and URLs pass through
// html, so a name like a<b prints as a&lt;b. The script adds the filter, the layout switch and
// local times on top of that markup.
const std::string& DefaultBrowseTemplate() {
  // Assignments inside if and range use = because := would create a variable that ends with the
  // block, leaving $nonceAttribute empty and $max at 0. With file sizes 3 and 10, $max ends at 10
  // and the first meter fills 30%; if no size is above 0, the meter's max is 1 so that it stays
  // above min. A sort link asks for desc when its key is the current sort and the order isn't desc
  // yet, otherwise for asc, and carries a nonzero limit and offset along. The page text must not
  // contain )TPL", which would end the literal.
  static const std::string t = R"TPL({{- $nonceAttribute := ""}}
{{- $csp := true}}
{{- if $csp}}
	{{- $nonce := uuidv4}}
	{{- $nonceAttribute = print " nonce=" (quote $nonce)}}
	{{- $.RespHeader.Set "Content-Security-Policy" (printf "default-src 'none'; img-src 'self'; object-src 'none'; base-uri 'none'; script-src 'nonce-%s'; style-src 'nonce-%s'; frame-ancestors 'self'; form-action 'self';" $nonce $nonce)}}
{{- end}}
{{- define "icon"}}
	{{- if .IsDir}}{{if .IsSymlink}}&#128279;&#128193;{{else}}&#128193;{{end}}
	{{- else if or (eq .Name "LICENSE") (eq .Name "README")}}&#128220;
	{{- else if .HasExt ".jpg" ".jpeg" ".png" ".gif" ".webp" ".tiff" ".bmp" ".heif" ".heic" ".svg" ".avif" ".ico"}}&#128444;
	{{- else if .HasExt ".mp4" ".mov" ".m4v" ".mpeg" ".mpg" ".avi" ".ogg" ".webm" ".mkv" ".vob" ".gifv" ".3gp"}}&#127902;
	{{- else if .HasExt ".mp3" ".m4a" ".aac" ".flac" ".alac" ".wav" ".aiff" ".opus" ".oga" ".wma"}}&#127925;
	{{- else if .HasExt ".pdf"}}&#128213;
	{{- else if .HasExt ".csv" ".tsv" ".xls" ".xlsx" ".ods"}}&#128202;
	{{- else if .HasExt ".txt" ".doc" ".docx" ".odt" ".fodt" ".rtf" ".md"}}&#128196;
	{{- else if .HasExt ".ppt" ".pptx" ".odp"}}&#128253;
	{{- else if .HasExt ".zip" ".gz" ".xz" ".tar" ".tgz" ".tbz2" ".7z" ".rar" ".zst" ".bz2"}}&#128230;
	{{- else if .HasExt ".deb" ".dmg" ".img" ".iso" ".rpm" ".msi" ".apk" ".exe"}}&#128191;
	{{- else if .HasExt ".sh" ".bat" ".cmd" ".ps1"}}&#128220;
	{{- else if .HasExt ".c" ".h" ".cc" ".cpp" ".hpp" ".go" ".rs" ".py" ".rb" ".java" ".js" ".ts" ".php" ".cs" ".swift" ".kt"}}&#128187;
	{{- else if .HasExt ".html" ".htm" ".css" ".xml" ".wasm"}}&#127760;
	{{- else if .HasExt ".json" ".yaml" ".yml" ".toml" ".ini" ".db" ".sqlite" ".sql"}}&#128451;
	{{- else if .HasExt ".eml" ".msg" ".mbox"}}&#9993;
	{{- else if .HasExt ".pem" ".crt" ".cer" ".key" ".pub" ".p12" ".gpg"}}&#128273;
	{{- else if .HasExt ".ttf" ".otf" ".woff" ".woff2" ".eot"}}&#128289;
	{{- else}}&#128462;{{end}}
{{- end}}
{{- define "sortlink"}}?sort={{.key}}&amp;order={{if and (eq .l.Sort .key) (ne .l.Order "desc")}}desc{{else}}asc{{end}}{{if ne .l.Limit 0}}&amp;limit={{.l.Limit}}{{end}}{{if ne .l.Offset 0}}&amp;offset={{.l.Offset}}{{end}}{{if eq .l.Layout "grid"}}&amp;layout=grid{{end}}
{{- end}}
<!DOCTYPE html>
<html>
<head>
<title>{{html .Name}}</title>
<link rel="canonical" href="{{html .Path}}/">
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<style{{$nonceAttribute}}>
* { box-sizing: border-box; }
body { margin: 0; font-family: system-ui, sans-serif; font-size: 15px; color: #222; background: #fff; }
a { color: #0b57d0; text-decoration: none; }
a:hover { text-decoration: underline; }
header, main, footer { padding: 12px 4vw; }
header { background: #f4f6f8; border-bottom: 1px solid #dde; }
h1 { font-size: 20px; font-weight: normal; margin: 0 0 8px; word-break: break-all; }
.summary { color: #666; }
.controls { display: flex; gap: 12px; flex-wrap: wrap; align-items: center; margin-top: 8px; }
#filter { padding: 4px 8px; font-size: 14px; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid #eee; }
td.size { white-space: nowrap; }
.bar { width: 100%; height: 4px; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(140px, 1fr)); gap: 10px; }
.tile { border: 1px solid #eee; border-radius: 6px; padding: 10px; word-break: break-all; }
.icon { margin-right: 6px; }
.hidden { display: none; }
footer { color: #888; font-size: 13px; }
@media (prefers-color-scheme: dark) {
  body { color: #ddd; background: #181a1b; }
  header { background: #222528; border-color: #333; }
  th, td, .tile { border-color: #333; }
  a { color: #8ab4f8; }
}
@media (max-width: 600px) { .mtime, .hideable { display: none; } }
</style>
</head>
<body>
<header>
<h1>
{{- range $i, $c := .Breadcrumbs}}{{if gt $i 1}}/{{end}}<a href="{{html $c.Link}}">{{html $c.Text}}</a>{{end}}
</h1>
<div class="summary">
<b>{{.NumDirs}}</b> {{if eq .NumDirs 1}}directory{{else}}directories{{end}},
<b>{{.NumFiles}}</b> {{if eq .NumFiles 1}}file{{else}}files{{end}},
<b>{{.HumanTotalFileSize}}</b> total
{{- if ne .Limit 0}} (of which only <b>{{.Limit}}</b> are displayed){{end}}
</div>
<div class="controls">
<input type="search" id="filter" placeholder="Search" aria-label="Search">
<a href="#" id="layout-list">List</a> <a href="#" id="layout-grid">Grid</a>
<span>Sort:
<a href="{{template "sortlink" (dict "l" . "key" "name")}}">name</a>
<a href="{{template "sortlink" (dict "l" . "key" "size")}}">size</a>
<a href="{{template "sortlink" (dict "l" . "key" "time")}}">time</a>
{{- if ne .Layout "grid"}}
<a href="{{template "sortlink" (dict "l" . "key" "namedirfirst")}}">folders first</a>
{{- end}}
</span>
</div>
</header>
<main>
{{- $max := 0}}
{{- range .Items}}{{if gt .Size $max}}{{$max = .Size}}{{end}}{{end}}
{{- if eq .Layout "grid"}}
<div class="grid">
{{- range .Items}}
<div class="tile entry" data-name="{{html .Name}}" title="{{.HumanModTime "Monday, January 2, 2006 at 15:04:05 UTC"}}">
<a href="{{html .URL}}"><span class="icon">{{template "icon" .}}</span>{{html .Name}}</a>
<div class="summary">{{if .IsDir}}&mdash;{{else}}{{.HumanSize}}{{end}}</div>
</div>
{{- end}}
</div>
{{- else}}
<table>
<thead><tr><th>Name</th><th>Size</th><th class="mtime">Modified</th></tr></thead>
<tbody>
{{- if .CanGoUp}}
<tr><td><a href=".."><span class="icon">&#11014;</span>Up</a></td><td>&mdash;</td><td class="mtime"></td></tr>
{{- end}}
{{- range .Items}}
<tr class="entry" data-name="{{html .Name}}">
<td><a href="{{html .URL}}"><span class="icon">{{template "icon" .}}</span>{{html .Name}}</a>
{{- if .SymlinkPath}} &#8594; {{html .SymlinkPath}}{{end}}</td>
<td class="size">{{if .IsDir}}&mdash;{{else}}{{if .IsSymlink}}&#8618; {{end}}{{.HumanSize}}
<br><meter class="bar" value="{{.Size}}" min="0" max="{{if gt $max 0}}{{$max}}{{else}}1{{end}}"></meter>{{end}}</td>
<td class="mtime"><time datetime="{{.HumanModTime "2006-01-02T15:04:05Z"}}">{{.HumanModTime "01/02/2006 03:04:05 PM -07:00"}}</time></td>
</tr>
{{- end}}
</tbody>
</table>
{{- end}}
</main>
<footer>Served with Quarn</footer>
<script{{$nonceAttribute}}>
(function () {
  var filter = document.getElementById('filter');
  var params = new URLSearchParams(window.location.search);
  if (params.get('filter')) filter.value = params.get('filter');
  function apply() {
    var q = filter.value.toLowerCase();
    document.querySelectorAll('.entry').forEach(function (el) {
      el.classList.toggle('hidden', q !== '' && el.getAttribute('data-name').toLowerCase().indexOf(q) < 0);
    });
  }
  filter.addEventListener('input', apply);
  apply();
  function layout(name) {
    return function (e) {
      e.preventDefault();
      var p = new URLSearchParams(window.location.search);
      if (name === 'grid') p.set('layout', 'grid'); else p.delete('layout');
      window.location.search = p.toString();
    };
  }
  document.getElementById('layout-list').addEventListener('click', layout('list'));
  document.getElementById('layout-grid').addEventListener('click', layout('grid'));
  document.querySelectorAll('time').forEach(function (el) {
    var d = new Date(el.getAttribute('datetime'));
    if (!isNaN(d)) el.textContent = d.toLocaleString();
  });
})();
</script>
</body>
</html>
)TPL";
  // The reference stays valid until static objects are destroyed, and C++ runs the initialisation
  // once even if first calls race. When editing the page, keep what the script looks up: the ids
  // filter, layout-list and layout-grid, and data-name on each entry. A missing one throws and
  // stops the rest of the script. Handlers are attached with addEventListener because the policy
  // blocks inline handler attributes. Breadcrumb slashes start at index 2, since the first crumb's
  // text is already the slash: the crumbs /, a and b print as /a/b, not //a/b.
  return t;
}

}  // namespace fileserver
