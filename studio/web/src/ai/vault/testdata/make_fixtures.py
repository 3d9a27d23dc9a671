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


def entry(name, method):
    # A fixed time stamp keeps the fixtures byte-identical from run to run.
    info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
    info.compress_type = method
    return info


def write(name, method):
    with zipfile.ZipFile(name, 'w') as z:
        z.writestr(entry('[Content_Types].xml', method), CONTENT_TYPES)
        z.writestr(entry('word/document.xml', method), DOCUMENT)


write('stored.docx', zipfile.ZIP_STORED)
write('deflated.docx', zipfile.ZIP_DEFLATED)

# A document.xml of one paragraph padded with 60 MB of blanks: small on disk, over the
# 50 MB inflation cap.
with zipfile.ZipFile('bomb.docx', 'w', compresslevel=9) as z:
    z.writestr(entry('word/document.xml', zipfile.ZIP_DEFLATED), f'<w:document xmlns:w="{W}"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p>' + ' ' * (60 * 1024 * 1024) + '</w:body></w:document>')


def pdf(name, content):
    """A one-page PDF with the given content stream, xref offsets computed as written."""
    objects = [
        b'<< /Type /Catalog /Pages 2 0 R >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
        b'<< /Length %d >>\nstream\n' % len(content) + content + b'\nendstream',
        b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    ]
    out = bytearray(b'%PDF-1.4\n')
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % i + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    for off in offsets:
        out += b'%010d 00000 n \n' % off
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
    with open(name, 'wb') as f:
        f.write(out)


pdf('text.pdf', b'BT /F1 14 Tf 72 700 Td (Sterilisation of surgical instruments uses the autoclave at 134 C.) Tj ET')
# No text layer: only a drawn rectangle, as a scanned page would have only an image.
pdf('scanned.pdf', b'0.5 g 72 500 300 200 re f')
