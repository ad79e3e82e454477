/* Writing, reading, deleting and copying property values of a shadow
   message (...B1) in the Inbox. A value written by a client carries flag 1,
   one written by the synchronizator 0. */

execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me');
commit;

set term ^ ;

/* Each kind of value lands in its own column, the others null, and reads
   back through the property procedures with the writer's mark. */
execute block
as
declare v bigint;
declare mark smallint;
declare n integer;
declare long_text blob sub_type 1 character set utf8;
declare long_bytes blob sub_type 0;
begin
  mark = iif(current_role = 'CLIENT', 1, 0);
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  execute procedure CHECK_TRUE('a shadow is not visible', v is null);
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;

  long_text = lpad('', 300, 'l');
  long_bytes = lpad('', 400, 'b');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x0E17, 3, 0, 9);
  execute procedure CREATE_REAL_PROPERTY(:v, 0x8005 - 0x10000, 5, 0, 2.5);
  execute procedure CREATE_STRING_PROPERTY(:v, 0x1000, 0x1F, 0, 'body');
  execute procedure CREATE_LONG_STRING_PROPERTY(:v, 0x1013, 0x1F, 0, 'short html', :long_text);
  execute procedure CREATE_BINARY_PROPERTY(:v, 0x0FFF, 0x102, 0, x'0102');
  execute procedure CREATE_LONG_BINARY_PROPERTY(:v, 0x1009, 0x102, 0, :long_bytes);
  execute procedure CREATE_GUID_PROPERTY(:v, 0x8006 - 0x10000, 0x48, 0, x'00112233445566778899AABBCCDDEEFF');

  select count(*) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = 0x0E17 and PROP_TYPE = 3 and NUMBER = 9 and FLAGS = :mark
      and REAL_NUMBER is null and STRING is null and LONG_STRING is null and BINARY is null
      and LONG_BINARY is null
    into :n;
  execute procedure CHECK_NUMBER('numeric row', n, 1);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = -32763 and PROP_TYPE = 5 and REAL_NUMBER = 2.5 and NUMBER is null
      and FLAGS = :mark
    into :n;
  execute procedure CHECK_NUMBER('real row under the negative id of 0x8005', n, 1);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = 0x1013 and STRING = 'short html' and LONG_STRING = :long_text
    into :n;
  execute procedure CHECK_NUMBER('long string row', n, 1);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = 0x1009 and BINARY is null and octet_length(LONG_BINARY) = 400
    into :n;
  execute procedure CHECK_NUMBER('long binary row', n, 1);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = 0x8006 - 0x10000 and PROP_TYPE = 0x48
      and BINARY = x'00112233445566778899AABBCCDDEEFF'
    into :n;
  execute procedure CHECK_NUMBER('guid row', n, 1);

  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:v)
    where (PROP_ID = 0x0FFF and BINARY = x'0102') or (PROP_ID = 0x1000 and STRING = 'body')
    into :n;
  execute procedure CHECK_NUMBER('values read back', n, 2);
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:v) where FLAGS <> :mark into :n;
  execute procedure CHECK_NUMBER('values without the writer''s mark', n, 0);
end^

/* A new write of an id and index replaces the value whole, whatever its
   kind was: a number over a long text, a short text over a long one. */
execute block
as
declare v bigint;
declare n integer;
declare long_text blob sub_type 1 character set utf8;
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x1013, 3, 0, 77);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = 0x1013 and PROP_TYPE = 3 and NUMBER = 77 and STRING is null
      and LONG_STRING is null
    into :n;
  execute procedure CHECK_NUMBER('number replaces a long text', n, 1);

  long_text = lpad('', 500, 'x');
  execute procedure CREATE_LONG_STRING_PROPERTY(:v, 0x1000, 0x1F, 0, 'first part', :long_text);
  execute procedure CREATE_STRING_PROPERTY(:v, 0x1000, 0x1F, 0, 'plain');
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = 0x1000 and STRING = 'plain' and LONG_STRING is null
    into :n;
  execute procedure CHECK_NUMBER('short text replaces a long one', n, 1);
end^

/* Inline strings live on the OBJECT row and never in PROPERTY; the long
   form keeps both columns, the short form clears the long one. */
execute block
as
declare v bigint;
declare n integer;
declare short_text varchar(255) character set utf8;
declare long_text blob sub_type 1 character set utf8;
declare flags smallint;
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;
  long_text = lpad('', 1000, 's');
  execute procedure CREATE_LONG_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'sss', :long_text);
  select X0037001F, LONG_X0037001F, FLAGS_X0037001F from OBJECT where OBJECT_VERSION = :v
    into :short_text, :long_text, :flags;
  execute procedure CHECK_TEXT('inline short part', short_text, 'sss');
  execute procedure CHECK_NUMBER('inline long part', char_length(long_text), 1000);
  execute procedure CHECK_NUMBER('inline flags', flags, iif(current_role = 'CLIENT', 1, 0));

  execute procedure CREATE_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'Subject');
  execute procedure CREATE_STRING_PROPERTY(:v, 0x0C1A, 0x1F, 0, 'Sender');
  select X0037001F, LONG_X0037001F from OBJECT where OBJECT_VERSION = :v into :short_text, :long_text;
  execute procedure CHECK_TEXT('inline rewritten', short_text, 'Subject');
  execute procedure CHECK_TRUE('inline long part cleared', long_text is null);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID in (0x0037, 0x0C1A) into :n;
  execute procedure CHECK_NUMBER('inline strings in PROPERTY', n, 0);
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:v)
    where PROP_TYPE = 0x1F and MV_INDEX = 0
      and ((PROP_ID = 0x0037 and STRING = 'Subject') or (PROP_ID = 0x0C1A and STRING = 'Sender')
           or (PROP_ID = 0x0E04 and STRING = '') or (PROP_ID = 0x0E03 and STRING = ''))
    into :n;
  execute procedure CHECK_NUMBER('inline strings read as properties', n, 4);
end^

/* Element 0 of a multi-valued property starts a new array; a single value
   written over a multi-valued one leaves no element behind. */
execute block
as
declare v bigint;
declare n integer;
declare top_index integer;
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8010 - 0x10000, 0x1003, 0, 10);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8010 - 0x10000, 0x1003, 1, 11);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8010 - 0x10000, 0x1003, 2, 12);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x8010 - 0x10000 into :n;
  execute procedure CHECK_NUMBER('three elements', n, 3);

  execute procedure CREATE_STRING_PROPERTY(:v, 0x8010 - 0x10000, 0x101F, 0, 'a');
  execute procedure CREATE_STRING_PROPERTY(:v, 0x8010 - 0x10000, 0x101F, 1, 'b');
  select count(*), max(MV_INDEX) from PROPERTY
    where OBJECT_VERSION = :v and PROP_ID = 0x8010 - 0x10000 and PROP_TYPE = 0x101F
    into :n, :top_index;
  execute procedure CHECK_NUMBER('a shorter array replaces it', n, 2);
  execute procedure CHECK_NUMBER('last element of the shorter array', top_index, 1);

  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8010 - 0x10000, 0x0003, 0, 5);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x8010 - 0x10000 into :n;
  execute procedure CHECK_NUMBER('rows left after a single value', n, 1);

  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8011 - 0x10000, 0x1003, 0, 1);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8011 - 0x10000, 0x1003, 1, 2);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8011 - 0x10000, 0x1003, 1, 3);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x8011 - 0x10000 into :n;
  execute procedure CHECK_NUMBER('rewriting a higher element keeps the others', n, 2);
end^

/* The read bit of PR_MESSAGE_FLAGS decides UNREAD. */
execute block
as
declare v bigint;
declare unread char(1);
begin
  select OBJECT_VERSION, UNREAD from OBJECT where ID = x'000000000000000000000000000000B1' into :v, :unread;
  execute procedure CHECK_TEXT('a new message is unread', unread, 'T');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x0E07, 3, 0, 1);
  select UNREAD from OBJECT where OBJECT_VERSION = :v into :unread;
  execute procedure CHECK_TEXT('read bit set', unread, 'F');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x0E07, 3, 0, 8);
  select UNREAD from OBJECT where OBJECT_VERSION = :v into :unread;
  execute procedure CHECK_TEXT('read bit clear', unread, 'T');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x0E07, 0x14, 0, 1);
  select UNREAD from OBJECT where OBJECT_VERSION = :v into :unread;
  execute procedure CHECK_TEXT('another type of the id leaves it', unread, 'T');
end^

/* A client's delete hides the value from clients until the synchronizator
   has passed it on; the synchronizator's delete removes it. */
execute block
as
declare v bigint;
declare n integer;
declare hidden integer;
declare seen integer;
declare is_client boolean;
begin
  is_client = current_role = 'CLIENT';
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8012 - 0x10000, 0x1003, 0, 1);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x8012 - 0x10000, 0x1003, 1, 2);

  execute procedure DELETE_PROPERTY(:v, 0x8012 - 0x10000) returning_values :n;
  execute procedure CHECK_NUMBER('elements deleted', n, 2);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x8012 - 0x10000 and FLAGS = 3
    into :hidden;
  execute procedure CHECK_NUMBER('elements hidden', hidden, iif(is_client, 2, 0));
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x8012 - 0x10000 into :n;
  execute procedure CHECK_NUMBER('elements kept', n, iif(is_client, 2, 0));
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:v) where PROP_ID = 0x8012 - 0x10000 into :seen;
  execute procedure CHECK_NUMBER('deleted elements read', seen, 0);
  execute procedure DELETE_PROPERTY(:v, 0x8012 - 0x10000) returning_values :n;
  execute procedure CHECK_NUMBER('second delete', n, 0);

  execute procedure DELETE_PROPERTY(:v, 0x0C1A) returning_values :n;
  execute procedure CHECK_NUMBER('inline string deleted', n, 1);
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:v) where PROP_ID = 0x0C1A into :seen;
  execute procedure CHECK_NUMBER('deleted inline string read', seen, 0);
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC_X(:v) where PROP_ID = 0x0C1A and FLAGS = 3 into :seen;
  execute procedure CHECK_NUMBER('deleted inline string in the full list', seen, iif(is_client, 1, 0));
  execute procedure DELETE_PROPERTY(:v, 0x0C1A) returning_values :n;
  execute procedure CHECK_NUMBER('second inline delete', n, 0);
  execute procedure DELETE_PROPERTY(:v, 0x7FF0) returning_values :n;
  execute procedure CHECK_NUMBER('delete of a missing value', n, 0);
end^

/* The full list and the description list hold the same rows, the delivery
   time of a message among them; the soft deletion of the message hides the
   delivery time from clients. */
execute block
as
declare v bigint;
declare n integer;
declare same integer;
declare flags smallint;
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;
  update OBJECT set DELIVERY_TIME = 1234 where OBJECT_VERSION = :v;
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:v) where PROP_ID = 0x0E06 and PROP_TYPE = 0x40 and NUMBER = 1234
    into :n;
  execute procedure CHECK_NUMBER('delivery time', n, 1);
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC_X(:v) into :n;
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC_X(:v) x
    where exists(select 1 from PROPERTY_BY_VERSION_DESC_X(:v) d
                   where d.PROP_ID = x.PROP_ID and d.MV_INDEX = x.MV_INDEX and d.PROP_TYPE = x.PROP_TYPE
                     and d.FLAGS = x.FLAGS)
    into :same;
  execute procedure CHECK_NUMBER('descriptions matching the values', same, n);
  select count(*) from PROPERTY_BY_VERSION_DESC_X(:v) into :same;
  execute procedure CHECK_NUMBER('descriptions', same, n);

  update OBJECT set SOFTDELETED = 'T' where OBJECT_VERSION = :v;
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:v) where PROP_ID = 0x0E06 into :n;
  execute procedure CHECK_NUMBER('delivery time of a soft-deleted message', n, iif(current_role = 'CLIENT', 0, 1));
  select FLAGS from PROPERTY_BY_VERSION_VIEW_PROC_X(:v) where PROP_ID = 0x0E06 into :flags;
  execute procedure CHECK_NUMBER('its flags', flags, 2);
  update OBJECT set SOFTDELETED = 'F', DELIVERY_TIME = null where OBJECT_VERSION = :v;
end^

/* Property bytes: texts and binaries of the rows and both forms of the
   inline strings. */
execute block
as
declare v bigint;
declare bytes bigint;
declare long_text blob sub_type 1 character set utf8;
begin
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B2', x'000000000000000000000000000000A1', 'am')
    returning_values :v, :bytes;
  delete from PROPERTY where OBJECT_VERSION = :v;
  update OBJECT set X0E04001F = null, X0E03001F = null where OBJECT_VERSION = :v;
  long_text = lpad('', 300, 'z');
  execute procedure CREATE_STRING_PROPERTY(:v, 0x1000, 0x1F, 0, 'äbc');
  execute procedure CREATE_BINARY_PROPERTY(:v, 0x0FFF, 0x102, 0, x'010203');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x0E07, 3, 0, 1);
  execute procedure CREATE_LONG_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'zz', :long_text);
  execute procedure GET_OBJECT_PROPERTY_BYTES(:v) returning_values :bytes;
  execute procedure CHECK_NUMBER('property bytes', bytes, 4 + 3 + 2 + 300);
end^

/* A copy into a new object takes what the user sees, never the server
   identity, synchronization versions, rights or never-sync mark, nor what a
   client deleted; the copy is flagged by the writer's role. A copy into a
   shadow takes everything as it is. */
execute block
as
declare v bigint;
declare copy_version bigint;
declare shadow_version bigint;
declare creation_time bigint;
declare n integer;
declare source_rows integer;
declare props_changed integer;
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;
  update OBJECT set DELIVERY_TIME = 555 where OBJECT_VERSION = :v;
  execute procedure CREATE_SID_PROPERTY(:v, x'5349442D31');
  execute procedure CREATE_SID_PROPERTY(:v, x'5349442D32');
  execute procedure CREATE_BINARY_PROPERTY(:v, 0xAF00 - 0x10000, 0x102, 0, x'AA');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF04 - 0x10000, 3, 0, 4);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF0A - 0x10000, 3, 0, 255);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF0D - 0x10000, 0xB, 0, 1);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF07 - 0x10000, 3, 0, 7);
  update PROPERTY set FLAGS = 3 where OBJECT_VERSION = :v and PROP_ID = 0x0E17;
  select count(*) from SID where OBJECT_VERSION = :v and SID = x'5349442D32' into :n;
  execute procedure CHECK_NUMBER('server identifier replaced', n, 1);

  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B3', x'000000000000000000000000000000A1', 'me')
    returning_values :copy_version, :creation_time;
  delete from PROPERTY where OBJECT_VERSION = :copy_version;
  update PROPERTY set FLAGS = 0 where OBJECT_VERSION = :v and PROP_ID = 0x1000;
  execute procedure COPY_PROPERTIES(:v, :copy_version);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :copy_version
      and PROP_ID in (0xAF00 - 0x10000, 0xAF04 - 0x10000, 0xAF0A - 0x10000, 0xAF0D - 0x10000, 0x0E17)
    into :n;
  execute procedure CHECK_NUMBER('excluded values copied', n, 0);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :copy_version and PROP_ID in (0xAF07 - 0x10000, 0x1000)
      and FLAGS = iif(current_role = 'CLIENT', 1, 0)
    into :n;
  execute procedure CHECK_NUMBER('values copied with the writer''s mark', n, 2);
  select count(*) from OBJECT where OBJECT_VERSION = :copy_version and DELIVERY_TIME = 555 into :n;
  execute procedure CHECK_NUMBER('delivery time copied', n, 1);
  select PROPS_CHANGED from OBJECT where OBJECT_VERSION = :copy_version into :props_changed;
  execute procedure CHECK_TRUE('copy marked changed by a client only',
                               (props_changed <> 0) = (current_role = 'CLIENT'));

  execute procedure COPY_TO_SHADOW_OBJECT(:v) returning_values :shadow_version;
  select count(*) from PROPERTY where OBJECT_VERSION = :v into :source_rows;
  select count(*) from PROPERTY s
    where s.OBJECT_VERSION = :shadow_version
      and exists(select 1 from PROPERTY p
                   where p.OBJECT_VERSION = :v and p.PROP_ID = s.PROP_ID and p.MV_INDEX = s.MV_INDEX
                     and p.FLAGS = s.FLAGS and p.PROP_TYPE = s.PROP_TYPE
                     and p.NUMBER is not distinct from s.NUMBER and p.STRING is not distinct from s.STRING
                     and p.BINARY is not distinct from s.BINARY)
    into :n;
  execute procedure CHECK_NUMBER('shadow rows equal to the source', n, source_rows);
  select count(*) from SID where OBJECT_VERSION = :shadow_version and SID = x'5349442D32' into :n;
  execute procedure CHECK_NUMBER('shadow server identifier', n, 1);
end^

set term ; ^
commit;
