#!/usr/bin/env python3
"""Writes the small documents the document reader's tests read (run from this folder).

Each file is built here by hand, byte by byte, so that the tests depend on no office
program: a two-page PDF with text, a PDF with no text (a scan), a password-protected PDF,
and a Word, an OpenDocument and a spreadsheet file holding the same price list.
"""
import hashlib
import zipfile

# ---------------------------------------------------------------- PDF


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def pdf(pages, encrypt=None):
    """pages: list of content-stream bytes. encrypt: (O, U, P, key) or None."""
    objs = []  # (number, body bytes)

    n_pages = len(pages)
    font = 3 + 2 * n_pages
    kids = " ".join(f"{3 + 2 * i} 0 R" for i in range(n_pages))
    objs.append((1, b"<< /Type /Catalog /Pages 2 0 R >>"))
    objs.append((2, f"<< /Type /Pages /Kids [{kids}] /Count {n_pages} >>".encode()))
    for i, content in enumerate(pages):
        page, stream = 3 + 2 * i, 4 + 2 * i
        objs.append((page, (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                            f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {stream} 0 R >>").encode()))
        if encrypt:
            k = hashlib.md5(encrypt[3] + stream.to_bytes(3, "little") + b"\0\0").digest()[:10]
            content = rc4(k, content)
        objs.append((stream, b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"))
    objs.append((font, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"))
    trailer_extra = b""
    if encrypt:
        o, u, p, _ = encrypt
        enc = font + 1
        objs.append((enc, b"<< /Filter /Standard /V 1 /R 2 /O <" + o.hex().encode() + b"> /U <" +
                     u.hex().encode() + b"> /P %d >>" % p))
        trailer_extra = b" /Encrypt %d 0 R /ID [<%s> <%s>]" % (enc, FILE_ID.hex().encode(), FILE_ID.hex().encode())
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num, body in objs:
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    count = max(offsets) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % count
    for num in range(1, count):
        out += b"%010d 00000 n \n" % offsets[num]
    out += b"trailer\n<< /Size %d /Root 1 0 R" % count + trailer_extra + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def text_stream(lines):
    body = b"BT /F1 14 Tf 72 770 Td 18 TL\n"
    for line in lines:
        esc = line.encode("cp1252").replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")
        body += b"(" + esc + b") Tj T*\n"
    return body + b"ET"


PAD = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")
FILE_ID = bytes(range(16))


def rc4_key(user_pw, o, p):
    h = hashlib.md5((user_pw + PAD)[:32] + o + (p & 0xFFFFFFFF).to_bytes(4, "little") + FILE_ID)
    return h.digest()[:5]


def encryption(user_pw, owner_pw, p=-44):
    o = rc4(hashlib.md5((owner_pw + PAD)[:32]).digest()[:5], (user_pw + PAD)[:32])
    key = rc4_key(user_pw, o, p)
    u = rc4(key, PAD)
    return o, u, p, key


PAGE1 = ["Tabela de preços", "Plano Básico: R$ 99,00 por mês", "Plano Avançado: R$ 199,00 por mês"]
PAGE2 = ["Entrega e instalação", "A instalação leva três dias úteis."]

open("precos.pdf", "wb").write(pdf([text_stream(PAGE1), text_stream(PAGE2)]))
# A scanned page: drawing only, no text operators.
open("digitalizado.pdf", "wb").write(pdf([b"0.5 g 72 72 451 698 re f"]))
open("protegido.pdf", "wb").write(pdf([text_stream(PAGE1)], encrypt=encryption(b"segredo", b"dono")))

# ---------------------------------------------------------------- zipped documents

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
DOCX_TYPES = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
              '<Default Extension="xml" ContentType="application/xml"/>'
              '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
DOCX_BODY = (f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>'
             '<w:p><w:r><w:t>Tabela de preços</w:t></w:r></w:p>'
             '<w:p><w:r><w:t xml:space="preserve">Plano Básico: </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>R$ 99,00</w:t></w:r></w:p>'
             '<w:p><w:r><w:t>Prazo</w:t><w:tab/><w:t>3 dias</w:t></w:r></w:p>'
             '<w:p><w:r><w:delText>texto apagado</w:delText></w:r></w:p>'
             '<w:p/>'
             '<w:p><w:r><w:t>Fim</w:t><w:br/><w:t>da tabela</w:t></w:r></w:p>'
             '</w:body></w:document>')
with zipfile.ZipFile("precos.docx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", DOCX_TYPES)
    z.writestr("word/document.xml", DOCX_BODY)

ODT_BODY = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
            'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>'
            '<text:h text:outline-level="1">Tabela de preços</text:h>'
            '<text:p>Plano Básico:<text:s/><text:span>R$ 99,00</text:span></text:p>'
            '<text:list><text:list-item><text:p>Prazo<text:tab/>3 dias</text:p></text:list-item></text:list>'
            '<text:p>Fim<text:line-break/>da tabela</text:p>'
            '</office:text></office:body></office:document-content>')
with zipfile.ZipFile("precos.odt", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
    z.writestr("content.xml", ODT_BODY)

S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
with zipfile.ZipFile("precos.xlsx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook {S}><sheets><sheet name="Preços" sheetId="1"/>'
               '<sheet name="Prazos" sheetId="2"/></sheets></workbook>')
    z.writestr("xl/sharedStrings.xml", f'<?xml version="1.0"?><sst {S} count="4" uniqueCount="4">'
               '<si><t>Plano</t></si><si><t>Preço</t></si><si><r><t>Bás</t></r><r><t>ico</t></r></si>'
               '<si><t>Prazo de entrega</t></si></sst>')
    z.writestr("xl/worksheets/sheet1.xml", f'<?xml version="1.0"?><worksheet {S}><sheetData>'
               '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
               '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>99.5</v></c></row>'
               '<row r="3"><c r="A3"/></row>'
               '</sheetData></worksheet>')
    z.writestr("xl/worksheets/sheet2.xml", f'<?xml version="1.0"?><worksheet {S}><sheetData>'
               '<row r="1"><c r="A1" t="s"><v>3</v></c><c r="B1" t="inlineStr"><is><t>3 dias</t></is></c></row>'
               '</sheetData></worksheet>')
