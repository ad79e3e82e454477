/* Helpers of the checks that work on saved messages, folder counts and the
   folder tree. */

set term ^ ;

/* A saved message with the given message flags (bit 1 = read). */
create procedure NEW_MESSAGE (ID char(16) character set octets, FOLDER_ID char(16) character set octets,
                              OBJECT_TYPE char(2), FLAGS bigint)
returns (VERSION bigint)
as
declare creation_time bigint;
declare parent_version bigint;
declare object_id char(16) character set octets;
declare unread char(1);
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
begin
  execute procedure CREATE_SHADOW_MESSAGE(:ID, :FOLDER_ID, :OBJECT_TYPE) returning_values :VERSION, :creation_time;
  execute procedure CREATE_NUMERIC_PROPERTY(:VERSION, 0x0E07, 3, 0, :FLAGS);
  execute procedure SAVE_NEW_MESSAGE(:VERSION, :FOLDER_ID)
    returning_values :parent_version, :object_id, :unread, :content_delta, :unread_delta, :assoc_delta, :creation_time;
end^

create procedure COUNTS_OF (FOLDER_ID char(16) character set octets)
returns (CONTENT_COUNT integer, UNREAD_COUNT integer, ASSOC_COUNT integer)
as
begin
  select f.CONTENT_COUNT, f.UNREAD_COUNT, f.ASSOC_COUNT
    from FOLDER_COUNTS f join OBJECT o on o.OBJECT_VERSION = f.FOLDER_VERSION
    where o.ID = :FOLDER_ID
    into :CONTENT_COUNT, :UNREAD_COUNT, :ASSOC_COUNT;
  suspend;
end^

/* The nested intervals of the visible folders: each lies strictly inside
   its parent folder's, and two of them are nested or apart. */
create procedure CHECK_FOLDER_TREE (WHAT varchar(200) character set utf8)
as
declare bad integer;
begin
  select count(*) from OBJECT o
      join FOLDER_COUNTS f on f.FOLDER_VERSION = o.OBJECT_VERSION
      join OBJECT p on p.OBJECT_VERSION = o.PARENT_VERSION and p.OBJECT_TYPE = 'fo'
      join FOLDER_COUNTS pf on pf.FOLDER_VERSION = p.OBJECT_VERSION
    where o.IS_VISIBLE = 'T' and not (pf.LEFT_INDEX < f.LEFT_INDEX and f.RIGHT_INDEX < pf.RIGHT_INDEX
                                      and f.LEFT_INDEX < f.RIGHT_INDEX)
    into :bad;
  if (bad > 0) then
    exception EX_TEST 'check failed: ' || WHAT || ': ' || bad || ' folders outside their parent''s interval';
  select count(*) from FOLDER_COUNTS a join OBJECT ao on ao.OBJECT_VERSION = a.FOLDER_VERSION,
                       FOLDER_COUNTS b join OBJECT bo on bo.OBJECT_VERSION = b.FOLDER_VERSION
    where ao.IS_VISIBLE = 'T' and bo.IS_VISIBLE = 'T'
      and a.LEFT_INDEX < b.LEFT_INDEX and b.LEFT_INDEX <= a.RIGHT_INDEX and a.RIGHT_INDEX < b.RIGHT_INDEX
    into :bad;
  if (bad > 0) then
    exception EX_TEST 'check failed: ' || WHAT || ': ' || bad || ' overlapping intervals';
end^

set term ; ^
