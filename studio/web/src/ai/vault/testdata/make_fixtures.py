#!/usr/bin/python3
"""Writes the DOCX fixtures with Python's own zipfile module, a ZIP writer independent
of the reader under test. Run from this folder; the outputs are checked in."""
import zipfile

W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
DOCUMENT = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    f'<w:document xmlns:w="{W}"><w:body>'
    '<w:p><w:r><w:t>Clinic hours</w:t></w:r><w:r><w:t xml:space="preserve"> are 8am to 5pm.</w:t></w:r></w:p>'
    '<w:p><w:r><w:t>   </w:t></w:r></w:p>'
    '<w:p><w:r><w:t>  Patients &lt;b&gt;must&lt;/b&gt; bring an ID card.  </w:t></w:r></w:p>'
    '<w:p></w:p>'
    '<w:p><w:r><w:t>Doktor bertugas: Dr. Aminah.</w:t></w:r></w:p>'
    '</w:body></w:document>'
)
CONTENT_TYPES = '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'


def write(name, method):
    with zipfile.ZipFile(name, 'w', compression=method) as z:
        z.writestr('[Content_Types].xml', CONTENT_TYPES)
        z.writestr('word/document.xml', DOCUMENT)


write('stored.docx', zipfile.ZIP_STORED)
write('deflated.docx', zipfile.ZIP_DEFLATED)

# A document.xml of one paragraph padded with 60 MB of blanks: small on disk, over the
# 50 MB inflation cap.
with zipfile.ZipFile('bomb.docx', 'w', compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr('word/document.xml', f'<w:document xmlns:w="{W}"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p>' + ' ' * (60 * 1024 * 1024) + '</w:body></w:document>')
