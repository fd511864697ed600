#pragma once

// The message texts of the worked examples, shared by the writer, reader, envelope and tool
// tests.

namespace vctest {

// The tree "parameters" with Name, MimeType, LocationPath and the Sequence "list": 315
// characters.
inline constexpr char kWorkedMessage[] = "<?xml version=\"1.0\" ?>"
                                         "<Instance Name=\"parameters\">"
                                         "<Attr Name=\"Name\" Val=\"506C616E20C3A92E747874\"/>"
                                         "<Attr Name=\"MimeType\" Val=\"text/plain\"/>"
                                         "<Attr Name=\"LocationPath\" Val=\"D:/data/store.Vault\"/>"
                                         "<Sequence Name=\"list\">"
                                         "<Attr Name=\"size\" Val=\"42\"/>"
                                         "<Attr Name=\"note\" Val=\"a&lt;b &amp; &quot;c&quot;\"/>"
                                         "</Sequence></Instance>";

// The getDocContent request with offset 0 and length 4096: 344 characters.
inline constexpr char kWorkedRequest[] = "<?xml version=\"1.0\" ?>"
                                         "<Instance Name=\"InComming\">"
                                         "<Attr Name=\"version\" Val=\"05.07.02\"/>"
                                         "<Attr Name=\"context\" Val=\"0102\"/>"
                                         "<Attr Name=\"oid\" Val=\"0A0B0C\"/>"
                                         "<Attr Name=\"interface\" Val=\"IVSDocument\"/>"
                                         "<Attr Name=\"method\" Val=\"getDocContent\"/>"
                                         "<Instance Name=\"parameters\">"
                                         "<Attr Name=\"offset\" Val=\"0\"/>"
                                         "<Attr Name=\"length\" Val=\"4096\"/>"
                                         "</Instance></Instance>";

} // namespace vctest
